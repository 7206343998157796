// The kavrix-scope executable: sets KAVRIX_LOG before libKavrixIO loads,
// then loads the scope itself (kavrix-scope-app.so, which links the
// library) and runs it.
//
// The library opens its log while it loads; linked at load time it would
// create KavrixIO.log in the working directory before main() could say
// otherwise. So the log is off (KAVRIX_LOG empty) unless --trace is given
// or the user set KAVRIX_LOG.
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
  signal(SIGPIPE, SIG_IGN);
  bool trace = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--trace") == 0) trace = true;
  if (!trace && std::getenv("KAVRIX_LOG") == nullptr) ::setenv("KAVRIX_LOG", "", 1);

  const std::string dir = exe_dir();
  void* module = nullptr;
  std::string tried;
  for (const std::string& path : {dir + "/kavrix-scope-app.so", dir + "/" KAVRIX_SCOPE_MODULE_FROM_BIN}) {
    module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module) break;
    tried += std::string("\n  ") + ::dlerror();
  }
  if (!module) {
    std::fprintf(stderr, "kavrix-scope: cannot load the program module:%s\n", tried.c_str());
    return 1;
  }
  using Entry = int (*)(int, char**);
  auto entry = reinterpret_cast<Entry>(::dlsym(module, "kavrix_scope_main"));
  if (!entry) {
    std::fprintf(stderr, "kavrix-scope: the program module has no entry point\n");
    return 1;
  }
  // No dlclose: the library's threads and handlers live to the process's end.
  return entry(argc, argv);
}
