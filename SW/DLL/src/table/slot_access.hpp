// What the command exports need of the shared device table: one slot's
// handle and state, read as one consistent pair.
#pragma once

#include <cstddef>
#include <cstdint>

#include "table/device_entry.hpp"

namespace kavrix::lib {

inline constexpr uint8_t kSlotCount = 10;
inline constexpr uint64_t kInvalidHandle = ~uint64_t{0};

struct SlotSnapshot {
  uint64_t hDevice = kInvalidHandle;
  uint8_t status = 0;  // DEV_NOT_EXIST, DEV_EXIST_UNOPENED, DEV_EXIST_OPENED
};

// index must be below kSlotCount; the caller checks it first. A slot left
// opened by a process that has ended reads as DEV_EXIST_UNOPENED.
SlotSnapshot read_slot(uint8_t index) noexcept;

// The same with the slot's device path (upper case, zero-terminated, at
// most 255 characters, zero-filled behind), e.g. to cut the serial number
// from it, and the instance of the board's entry the slot describes.
inline constexpr size_t kSlotPathBytes = 256;
// Whether a slot holds the path: at most 255 characters and the zero.
constexpr bool fits_slot(size_t pathLength) noexcept { return pathLength < kSlotPathBytes; }
struct SlotPath {
  uint64_t hDevice = kInvalidHandle;
  uint8_t status = 0;
  char szDevPath[kSlotPathBytes] = {};
  EntryId entry{};
};
void read_slot_path(uint8_t index, SlotPath& out) noexcept;

}  // namespace kavrix::lib
