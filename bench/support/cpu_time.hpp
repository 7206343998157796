// CPU time in nanoseconds, for the benchmarks that compare a process's
// cost with another's: the clocks of this process or thread, and the time
// on CPU of another process's threads now alive.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace kavrix::bench {

inline int64_t cpu_ns(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// From /proc/<pid>/task/<tid>/schedstat: the process's own schedstat file
// counts its main thread only. Threads that have ended are not counted.
inline int64_t schedstat_ns(pid_t pid) {
  int64_t total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    long long ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
}

}  // namespace kavrix::bench
