// UTF-8 as text from outside arrives: one decoder of a sequence, and the
// repair of a device's text (a version string) into text every writer can
// take, whatever bytes the device sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavrix::acq {

// The length of the UTF-8 sequence at `p` (1 to 4), 0 when it is not one
// (bad lead or continuation byte, cut short, overlong, a surrogate, beyond
// U+10FFFF); `control` set for C0, DEL and C1 code points.
inline std::size_t utf8_sequence(std::string_view s, std::size_t p, bool& control) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(p);
  control = false;
  if (c < 0x80) {
    control = c < 0x20 || c == 0x7f;
    return 1;
  }
  std::size_t n = 0;
  uint32_t cp = 0;
  if ((c & 0xe0) == 0xc0) n = 2, cp = c & 0x1f;
  else if ((c & 0xf0) == 0xe0) n = 3, cp = c & 0x0f;
  else if ((c & 0xf8) == 0xf0) n = 4, cp = c & 0x07;
  else return 0;
  if (p + n > s.size()) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(p + i) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(p + i) & 0x3f);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  control = cp >= 0x80 && cp <= 0x9f;
  return n;
}

// A device's text up to its first zero byte, as valid UTF-8 without control
// characters: each byte that is not part of a valid sequence, and each
// control character, becomes U+FFFD. JSON, HDF5 attributes, CSV comment
// lines and the run metadata all take the result.
inline std::string device_text(std::string_view raw) {
  raw = raw.substr(0, raw.find('\0'));
  std::string out;
  out.reserve(raw.size());
  for (std::size_t p = 0; p < raw.size();) {
    bool control = false;
    const std::size_t n = utf8_sequence(raw, p, control);
    if (n == 0 || control) {
      out += "\xEF\xBF\xBD";
      p += n == 0 ? 1 : n;
    } else {
      out.append(raw.substr(p, n));
      p += n;
    }
  }
  return out;
}

}  // namespace kavrix::acq
