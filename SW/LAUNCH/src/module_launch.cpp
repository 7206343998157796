/*
 * Settles process-wide signal handling and the log setting, then loads a program module and hands
 * it control. Both must be in place before dlopen, because loading a library runs its
 * initialisers. A module that won't load or lacks its entry point gives a message on stderr and
 * result 1.
 */
#include "kavrix/module_launch.hpp"
#include "kavrix/stop_signal_set.hpp"

#include <dlfcn.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kavrix {
namespace {

std::string exe_dir() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // If the link can't be read, modules are looked for from the working directory.
  if (n <= 0) return ".";
  // readlink adds no terminating zero, so the length comes from n.
  std::string path(buf, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/'));
}

}  // namespace

int launch_module(int argc, char** argv, const ModuleLaunch& launch) {
  if (launch.blockStopSignals) {
    const sigset_t stop = stop_signal_set();
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  }
  signal(SIGPIPE, SIG_IGN);  // a closed pipe is a write error, reported as such

  bool trace = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--trace") == 0) trace = true;
  // A KAVRIX_LOG that is already set, even to empty, stays as it is.
  if (!trace && std::getenv("KAVRIX_LOG") == nullptr) ::setenv("KAVRIX_LOG", "", 1);

  const std::string dir = exe_dir();
  void* module = nullptr;
  std::string tried;
  for (const std::string& path : {dir + "/" + launch.module, dir + "/" + launch.installedModule}) {
    module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module) break;
    // Read dlerror before the next dlopen replaces its text; the collected reasons are shown only
    // if both paths fail.
    tried += std::string("\n  ") + ::dlerror();
  }
  if (!module) {
    std::fprintf(stderr, "%s: cannot load the %s:%s\n", launch.program, launch.what, tried.c_str());
    return 1;
  }
  using Entry = int (*)(int, char**);
  auto entry = reinterpret_cast<Entry>(::dlsym(module, launch.entry));
  if (!entry) {
    std::fprintf(stderr, "%s: the %s has no entry point\n", launch.program, launch.what);
    return 1;
  }
  // No dlclose: the library's threads and handlers live to the process's end.
  return entry(argc, argv);
}

}  // namespace kavrix
