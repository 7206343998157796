#include "base/process_identity.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>

#include "base/process_state.hpp"
#include <kavrix/unique_fd.hpp>

namespace kavrix::lib {

namespace {

struct ProcStat {
  char state = '?';
  uint64_t startTime = 0;
};

// Fields 3 (state) and 22 (starttime) of /proc/<pid>/stat. The command name
// in field 2 may hold blanks and parentheses, so parsing starts after the
// last ')'.
std::optional<ProcStat> read_proc_stat(int32_t pid) noexcept {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char text[1024];
  ssize_t n;
  do {
    n = ::read(fd.get(), text, sizeof text - 1);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  const char* p = std::strrchr(text, ')');
  if (p == nullptr) return std::nullopt;
  ++p;
  const char* end = text + n;
  ProcStat stat;
  for (int field = 3; field <= 22; ++field) {
    while (p < end && *p == ' ') ++p;
    const char* token = p;
    while (p < end && *p != ' ' && *p != '\n') ++p;
    if (token == p) return std::nullopt;
    if (field == 3) stat.state = *token;
    if (field == 22 && std::from_chars(token, p, stat.startTime).ec != std::errc{}) return std::nullopt;
  }
  return stat;
}

uint64_t own_start_time(int32_t pid) noexcept {
  const auto stat = read_proc_stat(pid);
  return stat ? stat->startTime : 0;
}

}  // namespace

ProcessIdentity this_process() noexcept {
  // Cached per pid: a forked child reads its own.
  static thread_local ProcessIdentity cached;
  const int32_t pid = static_cast<int32_t>(own_pid());
  if (cached.pid != pid) cached = ProcessIdentity{pid, own_start_time(pid)};
  return cached;
}

bool is_this_process(const ProcessIdentity& who) noexcept {
  const ProcessIdentity self = this_process();
  return who.pid == self.pid && who.startTime == self.startTime;
}

bool is_alive(const ProcessIdentity& who) noexcept {
  if (who.pid <= 0) return false;
  if (is_this_process(who)) return true;
  const auto stat = read_proc_stat(who.pid);
  if (!stat) {
    // No /proc to ask: fall back to whether the pid exists at all.
    if (::access("/proc/self/stat", R_OK) == 0) return false;
    return ::kill(who.pid, 0) == 0 || errno == EPERM;
  }
  if (stat->state == 'Z' || stat->state == 'X') return false;
  return who.startTime == 0 || stat->startTime == who.startTime;
}

}  // namespace kavrix::lib
