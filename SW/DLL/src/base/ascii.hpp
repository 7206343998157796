// Letter case of ASCII text, whatever the process's locale: device paths
// are compared byte for byte, and the log's hex digits are upper case.
#pragma once

namespace kavrix::lib {

constexpr char ascii_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace kavrix::lib
