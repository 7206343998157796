#include "table/device_path.hpp"

#include <algorithm>

namespace kavrix::lib {

std::string upper_case(std::string_view path) {
  std::string upper(path);
  // ASCII only, whatever the locale: paths are compared byte for byte.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  return upper;
}

}  // namespace kavrix::lib
