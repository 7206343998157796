// Every change to the device table. Each function is one update under the
// table's lock, so every process sees it whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "table/slot_access.hpp"

namespace kavrix::lib {

// Tests and sets the enumerated flag: true only for the one caller that
// finds it clear while the table lives.
bool begin_enumeration() noexcept;

// The table follows dev/ as it is when an event is handled, not as it was
// when the event was sent: every process handles every event, each at its
// own pace, so a process that has fallen behind handles arrivals and
// removals that later ones have overtaken. A slot describes one instance of
// its board's entry (a board plugged in again has a new one); the entry is
// looked up under the table's lock, and
//   - a slot whose instance has left dev/ goes to state 0 (its handle, owner
//     and path stay, so the process that had the board open still holds
//     its handle);
//   - a board whose entry is present and described by no slot is entered in
//     the lowest slot in state 0, as unopened, with no handle and no owner.
// An event that dev/ has overtaken therefore changes nothing.

// An arriving board: `upperPath` (at most 255 characters) and `entryName`,
// its entry's name as the driver wrote it. Indexes are -1 when not found.
struct Arrival {
  int emptyIndex = -1;     // the lowest slot in state 0 before the existing one, if any
  int existingIndex = -1;  // the slot that already describes this instance of the board
  int enteredIndex = -1;   // where the board was entered
  bool gone = false;       // its entry has left dev/ again: not entered
};
Arrival enter_board(std::string_view upperPath, std::string_view entryName) noexcept;

// A removed board: its slot goes to state 0 unless it describes the board's
// present instance. The index of the slot cleared, or -1.
int remove_board(std::string_view upperPath, std::string_view entryName) noexcept;

// The boards in the table (state 1 or 2) with their indexes.
std::vector<std::pair<std::string, int>> present_boards();

// The first slot whose path contains `text` as a plain substring, or 255.
uint8_t find_slot_containing(std::string_view text) noexcept;

// After a successful open of `path` in slot `index`: records the handle,
// state 2 and this process as owner, unless the slot has meanwhile stopped
// describing the present, unopened instance `entry` of that board (then
// false). A failed open changes nothing: a slot in state 1 holds no handle.
bool commit_open(uint8_t index, std::string_view path, const EntryId& entry, uint64_t handle) noexcept;

// The slots this process owns (an open board, or one removed while open)
// with their handles, read at one moment.
struct OwnedSlots {
  static constexpr int kNotHeld = -1;
  uint64_t handles[kSlotCount];
  uint8_t states[kSlotCount];
  int count = 0;
  // The state of the slot holding `handle`, or kNotHeld.
  int state_of(uint64_t handle) const noexcept {
    for (int i = 0; i < count; ++i) {
      if (handles[i] == handle) return states[i];
    }
    return kNotHeld;
  }
};
OwnedSlots owned_slots() noexcept;

// Closing a slot. A slot that another live process holds open is never
// changed. Otherwise the handle is cleared and state 2 goes back to 1. The
// result is this process's handle to release, or kInvalidHandle.
enum class CloseRule {
  AnyState,    // Kavrix_CloseDevice: whatever the state
  OnlyOpened,  // Kavrix_CloseDeviceByNumber: only a slot in state 2
};
struct Closing {
  bool notOpened = false;  // OnlyOpened found the slot not in state 2
  uint64_t ownHandle = kInvalidHandle;
};
Closing close_slot(uint8_t index, CloseRule rule) noexcept;

}  // namespace kavrix::lib
