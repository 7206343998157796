/*
 * Turns a printf-like format and its arguments into the bytes of one log entry. format_log walks
 * the format and sends literal runs and converted values through LogText::put, which expands line
 * feeds and passes the pieces to append_raw. The text lives wholly in the stack buffer or wholly
 * in the heap string, and onHeap_ says which. Running out of memory loses text instead of
 * throwing.
 */
#include "base/log_format.hpp"

#include "base/ascii.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>

namespace kavrix::lib {

void LogText::append_raw(const char* data, size_t length) noexcept {
  if (!onHeap_) {
    if (used_ + length <= kStackBytes) {
      std::memcpy(stack_ + used_, data, length);
      used_ += length;
      return;
    }
    try {
      // Reserving first means a failed allocation leaves stack_ and used_ intact for the fallback
      // below. With 1000 bytes used and 100 more to add, it asks for max(2048, 2200) = 2200.
      heap_.reserve(std::max(2 * kStackBytes, 2 * (used_ + length)));
      heap_.assign(stack_, used_);
      onHeap_ = true;
    } catch (const std::bad_alloc&) {
      // Keep what fits: a truncated line beats none.
      const size_t room = kStackBytes - used_;
      std::memcpy(stack_ + used_, data, std::min(room, length));
      used_ += std::min(room, length);
      return;
    }
  }
  try {
    heap_.append(data, length);
  } catch (const std::bad_alloc&) {
  }
}

void LogText::put(std::string_view text) noexcept {
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    const size_t plain = lf == std::string_view::npos ? text.size() : lf;
    append_raw(text.data(), plain);
    if (lf == std::string_view::npos) break;
    append_raw("\r\n", 2);
    text.remove_prefix(lf + 1);
  }
}

void LogText::put(char c) noexcept { put(std::string_view(&c, 1)); }

std::string_view LogText::view() const noexcept {
  return onHeap_ ? std::string_view(heap_) : std::string_view(stack_, used_);
}

namespace {

void put_signed(LogText& out, int value) {
  char digits[16];
  // The longest int, -2147483648, takes 11 characters, so the conversion cannot run out of room.
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.put(std::string_view(digits, static_cast<size_t>(end - digits)));
}

void put_hex(LogText& out, unsigned value) {
  char digits[16];
  auto* end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
  std::transform(digits, end, digits, ascii_upper);
  out.put(std::string_view(digits, static_cast<size_t>(end - digits)));
}

void put_double(LogText& out, char conversion, double value) {
  // %f of the largest double needs 316 characters.
  char text[400];
  const int n = conversion == 'f' ? std::snprintf(text, sizeof text, "%f", value)
                                  : std::snprintf(text, sizeof text, "%g", value);
  // snprintf returns the length it wanted, so the cap keeps the view inside the buffer.
  if (n > 0) out.put(std::string_view(text, std::min(static_cast<size_t>(n), sizeof text - 1)));
}

}  // namespace

void format_log(LogText& out, const char* format, va_list args) noexcept {
  if (format == nullptr) return;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      // For "ab%d" p stops on b, giving a run of 2; the loop's own step then reaches the %.
      const char* run = p;
      while (p[1] != '\0' && p[1] != '%') ++p;
      out.put(std::string_view(run, static_cast<size_t>(p - run + 1)));
      continue;
    }
    const char conversion = *++p;
    switch (conversion) {
      case '\0':
        out.put('%');  // a lone % at the end prints itself
        // p is on the terminator here, and another loop step would pass it.
        return;
      case '%':
        out.put('%');
        break;
      case 'd':
        put_signed(out, va_arg(args, int));
        break;
      case 'x':
      case 'X':
        put_hex(out, va_arg(args, unsigned));
        break;
      case 'f':
        put_double(out, 'f', va_arg(args, double));
        break;
      case 'g':
        put_double(out, 'g', va_arg(args, double));
        break;
      case 's': {
        const char* text = va_arg(args, const char*);
        out.put(text != nullptr ? std::string_view(text) : std::string_view("(null)"));
        break;
      }
      default:  // %c and every other character: one character from an int
        // Widths are not parsed: "%5d" takes its int at the 5, prints it as one character, then
        // prints d as text.
        out.put(static_cast<char>(static_cast<unsigned char>(va_arg(args, int))));
        break;
    }
  }
}

DateLine date_line(const std::tm& local) noexcept {
  DateLine line{};
  // tm_year counts from 1900 and tm_mon from 0, so 123 and 6 print as 2023/7.
  std::snprintf(line.text, sizeof line.text, "-----------%d/%d/%d %d:%d:%d-----------", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return line;
}

}  // namespace kavrix::lib
