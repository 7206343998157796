// Every change to the device table. Each function is one update under the
// table's lock, so every process sees it whole.
#pragma once

#include <cstdint>
#include <string_view>

#include "table/slot_access.hpp"

namespace kavrix::lib {

// Tests and sets the enumerated flag: true only for the one caller that
// finds it clear while the table lives.
bool begin_enumeration() noexcept;

// An arriving board (path upper case, at most 255 characters). A slot in
// state 1 or 2 already holding the path is the existing slot; otherwise the
// board goes into the lowest slot in state 0. Indexes are -1 when not found.
struct Arrival {
  int emptyIndex = -1;     // the lowest slot in state 0, if any
  int existingIndex = -1;  // a slot that already holds the board
  int enteredIndex = -1;   // where the board was entered
};
Arrival enter_board(std::string_view upperPath) noexcept;

// A removed board: the first slot, in any state, whose path equals the given
// one goes to state 0; its handle and path stay. -1 when no slot holds it.
int remove_board(std::string_view upperPath) noexcept;

// The first slot whose path contains `text` as a plain substring, or 255.
uint8_t find_slot_containing(std::string_view text) noexcept;

// After a successful open of `path` in slot `index`: records the handle,
// state 2 and this process as owner, unless the slot has meanwhile stopped
// being a present, unopened board of that path (then false).
// `replacedOwnHandle` gets a handle of this process that the slot held
// before (a board removed while open that came back), for release.
bool commit_open(uint8_t index, std::string_view path, uint64_t handle, uint64_t& replacedOwnHandle) noexcept;

// After a failed open: an unopened slot of that path keeps no handle.
void note_failed_open(uint8_t index, std::string_view path) noexcept;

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
