// The kavrix executable: sets up what must hold before libKavrixIO loads,
// then loads the command itself (kavrix-cli.so, which links the library)
// and runs it.
//
// The library opens its log while it loads. Linked at load time it would
// create or empty KavrixIO.log in the user's working directory before
// main() could say otherwise, so the command is loaded only after
// KAVRIX_LOG is set: empty (no log file) unless the user gave --trace or
// set KAVRIX_LOG. SIGINT and SIGTERM are blocked first, so every thread,
// the library's included, leaves them to the command's signal thread.
#include <dlfcn.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string exe_dir() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/'));
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a closed pipe is a write error, reported as such

  bool trace = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--trace") == 0) trace = true;
  if (!trace && std::getenv("KAVRIX_LOG") == nullptr) ::setenv("KAVRIX_LOG", "", 1);

  const std::string dir = exe_dir();
  void* module = nullptr;
  std::string tried;
  for (const std::string& path : {dir + "/kavrix-cli.so", dir + "/" KAVRIX_CLI_MODULE_FROM_BIN}) {
    module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module) break;
    tried += std::string("\n  ") + ::dlerror();
  }
  if (!module) {
    std::fprintf(stderr, "kavrix: cannot load the command module:%s\n", tried.c_str());
    return 1;
  }
  using Entry = int (*)(int, char**);
  auto entry = reinterpret_cast<Entry>(::dlsym(module, "kavrix_cli_main"));
  if (!entry) {
    std::fprintf(stderr, "kavrix: the command module has no entry point\n");
    return 1;
  }
  // No dlclose: the library's threads and handlers live to the process's end.
  return entry(argc, argv);
}
