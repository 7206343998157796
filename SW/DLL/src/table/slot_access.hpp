// What the command exports need of the shared device table: one slot's
// handle and state, read as one consistent pair.
#pragma once

#include <cstdint>

namespace kavrix::lib {

inline constexpr uint8_t kSlotCount = 10;
inline constexpr uint64_t kInvalidHandle = ~uint64_t{0};

struct SlotSnapshot {
  uint64_t hDevice = kInvalidHandle;
  uint8_t status = 0;  // DEV_NOT_EXIST, DEV_EXIST_UNOPENED, DEV_EXIST_OPENED
};

// index must be below kSlotCount; the caller checks it first.
SlotSnapshot read_slot(uint8_t index) noexcept;

}  // namespace kavrix::lib
