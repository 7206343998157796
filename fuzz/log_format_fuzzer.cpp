// WriteLog's formatter with any format text and values of the types its
// conversions take. Input: the format up to the first zero byte, then the
// bytes the values are drawn from. The format sits in a heap block of its
// exact size, so a read past its terminating zero is caught; every line
// feed of the output must be written as CR LF.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/log_format.hpp"

namespace {

using kavrix::lib::LogText;

constexpr std::size_t kMaxValues = 6;  // conversions beyond this are cut off with the format

enum class Kind { Int, Double, Text };

// Values from the input's tail; zeros once it is used up.
class Values {
 public:
  Values(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  int next_int() {
    uint32_t v = 0;
    take(&v, sizeof v);
    return static_cast<int>(v);
  }
  double next_double() {
    double v = 0;
    take(&v, sizeof v);
    return v;
  }
  const char* next_text() {
    uint8_t length = 0;
    take(&length, 1);
    if (length == 0xFF) return nullptr;  // the formatter must cope with a null text
    std::string& text = texts_.emplace_back(length, '\0');
    take(text.data(), length);
    return text.c_str();
  }

 private:
  void take(void* out, std::size_t n) {
    const std::size_t k = std::min(n, size_ - used_);
    std::memcpy(out, data_ + used_, k);
    used_ += k;
  }
  const uint8_t* data_;
  std::size_t size_;
  std::size_t used_ = 0;
  std::deque<std::string> texts_;  // keeps every text in place while later ones are added
};

void invoke(LogText& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  kavrix::lib::format_log(out, format, args);
  va_end(args);
}

// Passes one value of each kind in order, so every va_arg reads the type
// that was passed.
template <std::size_t Depth, class... Args>
void call(LogText& out, const char* format, const std::vector<Kind>& kinds, Values& values, Args... args) {
  if constexpr (Depth == kMaxValues) {
    invoke(out, format, args...);
  } else {
    if (Depth == kinds.size()) {
      invoke(out, format, args...);
      return;
    }
    switch (kinds[Depth]) {
      case Kind::Int: call<Depth + 1>(out, format, kinds, values, args..., values.next_int()); break;
      case Kind::Double: call<Depth + 1>(out, format, kinds, values, args..., values.next_double()); break;
      case Kind::Text: call<Depth + 1>(out, format, kinds, values, args..., values.next_text()); break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const auto* zero = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  std::size_t formatLength = zero != nullptr ? static_cast<std::size_t>(zero - data) : size;

  // The value each conversion takes: the character after '%' decides.
  std::vector<Kind> kinds;
  for (std::size_t i = 0; i < formatLength; ++i) {
    if (data[i] != '%') continue;
    if (i + 1 == formatLength) break;  // a lone '%' at the end takes nothing
    const char c = static_cast<char>(data[++i]);
    if (c == '%') continue;
    if (kinds.size() == kMaxValues) {
      formatLength = i - 1;
      break;
    }
    kinds.push_back(c == 'f' || c == 'g' ? Kind::Double : c == 's' ? Kind::Text : Kind::Int);
  }
  auto format = std::make_unique<char[]>(formatLength + 1);
  std::memcpy(format.get(), data, formatLength);
  format[formatLength] = '\0';

  const uint8_t* tail = zero != nullptr ? zero + 1 : data + size;
  Values values(tail, static_cast<std::size_t>(data + size - tail));
  LogText out;
  call<0>(out, format.get(), kinds, values);

  const std::string_view text = out.view();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) std::abort();  // a line end without CR
  }
  return 0;
}
