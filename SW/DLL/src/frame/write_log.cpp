#include "frame/write_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "frame/log_file.hpp"
#include "frame/log_format.hpp"
#include "frame/process_state.hpp"

namespace kavrix::lib {

namespace {
std::atomic<int> g_logFd{-1};
}

void open_log_file() noexcept {
  // Never through a symbolic link: the load would empty whatever file the
  // link names. Without the log the library works as usual.
  const int fd = ::open("KavrixIO.log", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd >= 0) ::close(g_logFd.exchange(fd));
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
