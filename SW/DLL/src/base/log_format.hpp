// The formatter behind WriteLog, kept apart from the file so that it can be
// tested on its own. Output goes to a LogText: a stack buffer that moves to
// the heap only when one call's text outgrows it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace kavrix::lib {

class LogText {
 public:
  LogText() noexcept = default;
  LogText(const LogText&) = delete;
  LogText& operator=(const LogText&) = delete;

  // Appends bytes, writing every line feed as CR LF (the log is a text file
  // with Windows line ends).
  void put(std::string_view text) noexcept;
  void put(char c) noexcept;

  std::string_view view() const noexcept;

 private:
  void append_raw(const char* data, size_t length) noexcept;

  static constexpr size_t kStackBytes = 1024;
  char stack_[kStackBytes];
  size_t used_ = 0;
  std::string heap_;  // used once the stack buffer is full
  bool onHeap_ = false;
};

// Formats `format` with the conversions %% %d %x %X %f %g %s; any other
// character after % takes an int and prints its low 8 bits. A single % at
// the very end prints itself; nothing past the terminating zero is read.
void format_log(LogText& out, const char* format, va_list args) noexcept;

// The banner's date line for a local time, numbers without leading zeros:
// "-----------2023/7/5 9:3:7-----------".
struct DateLine {
  char text[128];
};
DateLine date_line(const std::tm& local) noexcept;

}  // namespace kavrix::lib
