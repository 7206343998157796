// Finding a board's slot by a text in its device path (normally its serial
// number as Kavrix_GetSerialNo gives it).
#pragma once

#include <cstdint>

namespace kavrix::lib {

// The first slot, in any state, whose upper-case path contains `text`
// unchanged (so the search is case-sensitive); 255 when none does or `text`
// is null. The empty text gives slot 0.
uint8_t FindDevIndex(const char* text) noexcept;

}  // namespace kavrix::lib
