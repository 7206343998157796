// Device interface paths: how the library recognises its boards.
#pragma once

#include <string>
#include <string_view>

namespace kavrix::lib {

// The vendor and product part of a board's path.
inline constexpr std::string_view kDeviceMatch = "VID_0483&PID_8001";

// The path upper-cased (ASCII only).
std::string upper_case(std::string_view path);

inline bool is_board_path(std::string_view upperPath) noexcept {
  return upperPath.find(kDeviceMatch) != std::string_view::npos;
}

// Whether a slot can hold the path (fits_slot); a path that does not fit is
// logged as skipped.
bool fits_in_slot(const std::string& upperPath) noexcept;

}  // namespace kavrix::lib
