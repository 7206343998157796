#include "base/write_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "base/log_file.hpp"
#include "base/log_format.hpp"
#include "base/process_state.hpp"
#include <kavrix/unique_fd.hpp>

namespace kavrix::lib {

namespace {
std::atomic<int> g_logFd{-1};
}

void open_log_file() noexcept {
  const char* name = "KavrixIO.log";
  if (const char* chosen = std::getenv("KAVRIX_LOG")) {
    if (*chosen == '\0') return;  // set but empty: no log
    name = chosen;
  }
  // Never through a symbolic link, never blocking (a named pipe of that name
  // would hang the load), and not emptied until it is known to be this
  // user's regular file: emptying at open would already have emptied
  // someone else's. Without the log the library works as usual.
  UniqueFd fd(::open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
  if (!fd) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
  if (::ftruncate(fd.get(), 0) != 0) return;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return;
  const int old = g_logFd.exchange(fd.release());
  if (old >= 0) ::close(old);
}

void close_log_file() noexcept {
  const int fd = g_logFd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void WriteLog(const char* format, ...) noexcept {
  if (!log_switch_on()) return;
  const int fd = g_logFd.load(std::memory_order_relaxed);
  if (fd < 0) return;

  LogText text;
  va_list args;
  va_start(args, format);
  format_log(text, format, args);
  va_end(args);

  // One write per call on an O_APPEND descriptor: the piece lands whole and
  // at once, whatever other threads or processes write meanwhile. A failed
  // write is ignored.
  const std::string_view bytes = text.view();
  ssize_t n;
  do {
    n = ::write(fd, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
}

void trace_entry(uint8_t index, const char* name) noexcept { WriteLog("Kavrix[%d] %s++\n", index, name); }

void trace_exit(uint8_t index, const char* name) noexcept { WriteLog("Kavrix[%d] %s--\n", index, name); }

}  // namespace kavrix::lib
