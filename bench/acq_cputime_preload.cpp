// Preloaded into a measured process (LD_PRELOAD): at its normal exit,
// writes the process's CPU time in ns (CLOCK_PROCESS_CPUTIME_ID, which
// counts every thread, the ones already ended too) to the file that
// KAVRIX_BENCH_CPU_FILE names. Lets the record benchmark measure `kavrix`
// and `kavrix-simd` whole, without ticks and without touching them.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

__attribute__((destructor)) void write_cpu_time() {
  const char* path = std::getenv("KAVRIX_BENCH_CPU_FILE");
  if (path == nullptr || *path == '\0') return;
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  char line[32];
  const int n = std::snprintf(line, sizeof line, "%lld\n",
                              static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t w = ::write(fd, line, static_cast<std::size_t>(n));
  ::close(fd);
}

}  // namespace
