/*
 * Brings interface paths to one upper-case form, so that they can be compared byte for byte, and
 * turns away those too long for a slot.
 */
#include "table/device_path.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/write_log.hpp"
#include "table/slot_access.hpp"

namespace kavrix::lib {

std::string upper_case(std::string_view path) {
  std::string upper(path);
  std::transform(upper.begin(), upper.end(), upper.begin(), ascii_upper);
  return upper;
}

bool fits_in_slot(const std::string& upperPath) noexcept {
  if (fits_slot(upperPath.size())) return true;
  // The limit logged is 255, as the zero takes the slot's last byte.
  WriteLog("Error: device path longer than %d characters, skipped: %s\n", static_cast<int>(kSlotPathBytes - 1),
           upperPath.c_str());
  return false;
}

}  // namespace kavrix::lib
