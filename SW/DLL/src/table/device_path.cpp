#include "table/device_path.hpp"

#include <algorithm>

#include "frame/write_log.hpp"

namespace kavrix::lib {

std::string upper_case(std::string_view path) {
  std::string upper(path);
  // ASCII only, whatever the locale: paths are compared byte for byte.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  return upper;
}

bool fits_in_slot(const std::string& upperPath) noexcept {
  if (upperPath.size() <= kMaxPathLength) return true;
  WriteLog("Error: device path longer than %d characters, skipped: %s\n", static_cast<int>(kMaxPathLength),
           upperPath.c_str());
  return false;
}

}  // namespace kavrix::lib
