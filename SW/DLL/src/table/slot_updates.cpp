/*
 * Moves the slots of the device table through their states and reads them back. enter_board fills
 * an empty slot as unopened, commit_open marks it opened with a handle and an owner, close_slot
 * takes both away again, and settle_holder empties the slot once dev/ no longer has that instance.
 * The exported functions do their table work under a TableLock. An opened state counts only while
 * its owner lives, so readers and writers go through effective_status instead of trusting the
 * stored byte.
 */
#include "table/slot_updates.hpp"

#include <array>
#include <cstring>
#include <optional>

#include "KavrixIO.h"
#include "table/device_table.hpp"
#include "base/process_identity.hpp"
#include "table/table_lock.hpp"

namespace kavrix::lib {

namespace {

std::string_view path_of(const TableSlot& slot) noexcept {
  // The length is capped at 255, so a path without its zero cannot lead the read past the slot's
  // array.
  return std::string_view(slot.szDevPath, ::strnlen(slot.szDevPath, kSlotPathBytes - 1));
}

ProcessIdentity owner_of(const TableSlot& slot) noexcept {
  return ProcessIdentity{slot.ownerPid, slot.ownerStartTime};
}

void set_owner(TableSlot& slot, const ProcessIdentity& owner) noexcept {
  slot.ownerPid = owner.pid;
  slot.ownerStartTime = owner.startTime;
}

// State 2 counts only while the process that opened the board lives.
uint8_t effective_status(const TableSlot& slot) noexcept {
  if (slot.byStatus == DEV_EXIST_OPENED && !is_alive(owner_of(slot))) return DEV_EXIST_UNOPENED;
  return slot.byStatus;
}

bool held_by_other_live_process(const TableSlot& slot) noexcept {
  const ProcessIdentity owner = owner_of(slot);
  // A pid of 0 marks a slot without an owner, as set_owner leaves it when given an empty identity.
  return owner.pid != 0 && !is_this_process(owner) && is_alive(owner);
}

}  // namespace

SlotSnapshot read_slot(uint8_t index) noexcept {
  if (index >= kSlotCount) return {};
  TableSlot copy{};
  {
    TableLock lock;
    TableLayout& table = lock.table();
    const TableSlot& slot = table.slots[index];
    copy.hDevice = slot.hDevice;
    copy.byStatus = slot.byStatus;
    copy.ownerPid = slot.ownerPid;
    copy.ownerStartTime = slot.ownerStartTime;
  }
  // Whether the owner lives is checked on the copy, after the lock is released, so other processes
  // don't wait for it.
  return SlotSnapshot{copy.hDevice, effective_status(copy)};
}

void read_slot_path(uint8_t index, SlotPath& record) noexcept {
  record = SlotPath{};
  if (index >= kSlotCount) return;
  TableSlot copy{};
  {
    TableLock lock;
    TableLayout& table = lock.table();
    copy = table.slots[index];
  }
  record.hDevice = copy.hDevice;
  record.status = effective_status(copy);
  const std::string_view path = path_of(copy);
  // The record was zeroed above and at most 255 bytes are copied, so the text stays
  // zero-terminated.
  std::memcpy(record.szDevPath, path.data(), path.size());
  record.entry = copy.entry;
}

bool begin_enumeration() noexcept {
  TableLock lock;
  TableLayout& table = lock.table();
  // Test and set happen under one lock, so of several processes starting together just one gets
  // true.
  if (table.enumerated != 0) return false;
  table.enumerated = 1;
  return true;
}

namespace {

// The slot that holds the board (state 1 or 2), or -1.
int holder_of(const TableLayout& table, std::string_view upperPath) noexcept {
  for (int i = 0; i < kSlotCount; ++i) {
    const TableSlot& slot = table.slots[i];
    if (slot.byStatus != DEV_NOT_EXIST && path_of(slot) == upperPath) return i;
  }
  return -1;
}

// Brings the board's slot in line with dev/: a slot describing an instance
// that has left goes to state 0. The holder that remains, or -1. Runs under
// the table's lock.
int settle_holder(TableLayout& table, std::string_view upperPath, const std::optional<EntryId>& present) noexcept {
  const int holder = holder_of(table, upperPath);
  if (holder < 0) return -1;
  TableSlot& slot = table.slots[holder];
  // The path alone is not enough: a board plugged in again has the same path but another entry,
  // and its old slot must go.
  if (present && slot.entry == *present) return holder;
  slot.byStatus = DEV_NOT_EXIST;
  return -1;
}

}  // namespace

Arrival enter_board(std::string_view upperPath, std::string_view entryName) noexcept {
  Arrival arrival;
  if (!fits_slot(upperPath.size())) return arrival;
  TableLock lock;
  TableLayout& table = lock.table();
  // Asked under the lock, so that no other process can change the slots between this look at dev/
  // and the update based on it.
  const std::optional<EntryId> present = find_device_entry(entryName);
  const int holder = settle_holder(table, upperPath, present);
  // The search stops at the holder, so emptyIndex is then an empty slot before it or -1. With no
  // holder all ten are tried, including one that settle_holder has just emptied.
  for (int i = 0; i < kSlotCount && i != holder; ++i) {
    if (table.slots[i].byStatus == DEV_NOT_EXIST) {
      arrival.emptyIndex = i;
      break;
    }
  }
  if (holder >= 0) {
    arrival.existingIndex = holder;
  } else if (!present) {
    arrival.gone = true;
  } else if (arrival.emptyIndex >= 0) {
    TableSlot& slot = table.slots[arrival.emptyIndex];
    // Clears the former board's path and owner; the handle is set apart below because zero is not
    // the invalid handle.
    std::memset(&slot, 0, sizeof slot);
    std::memcpy(slot.szDevPath, upperPath.data(), upperPath.size());
    slot.hDevice = kInvalidHandle;
    slot.entry = *present;
    slot.byStatus = DEV_EXIST_UNOPENED;
    arrival.enteredIndex = arrival.emptyIndex;
  }
  return arrival;
}

int remove_board(std::string_view upperPath, std::string_view entryName) noexcept {
  TableLock lock;
  TableLayout& table = lock.table();
  const int holder = holder_of(table, upperPath);
  if (holder < 0) return -1;
  // Reports the slot only if it was emptied. A late removal event for a board that is already back
  // under its current entry yields -1 and leaves the slot alone.
  return settle_holder(table, upperPath, find_device_entry(entryName)) < 0 ? holder : -1;
}

std::vector<std::pair<std::string, int>> present_boards() {
  std::vector<std::pair<std::string, int>> boards;
  std::array<TableSlot, kSlotCount> copy;
  {
    TableLock lock;
    TableLayout& table = lock.table();
    // The slots are copied first so that the strings, which may allocate, are built without
    // holding the lock.
    std::memcpy(copy.data(), table.slots, sizeof table.slots);
  }
  for (int i = 0; i < kSlotCount; ++i) {
    if (copy[i].byStatus != DEV_NOT_EXIST) boards.emplace_back(std::string(path_of(copy[i])), i);
  }
  return boards;
}

uint8_t find_slot_containing(std::string_view text) noexcept {
  TableLock lock;
  TableLayout& table = lock.table();
  for (uint8_t i = 0; i < kSlotCount; ++i) {
    // The state is not looked at: settle_holder changes only the state byte, so a departed board's
    // path is still found until the slot is reused.
    if (path_of(table.slots[i]).find(text) != std::string_view::npos) return i;
  }
  return KAVRIX_NO_DEVICE;
}

bool commit_open(uint8_t index, std::string_view path, const EntryId& entry, uint64_t handle) noexcept {
  if (index >= kSlotCount) return false;
  TableLock lock;
  TableLayout& table = lock.table();
  TableSlot& slot = table.slots[index];
  // The slot may have changed since the caller read it, so path, instance and state are compared
  // again under the lock. A slot left opened by a dead process passes as unopened and can be taken
  // over.
  if (path_of(slot) != path || !(slot.entry == entry) || effective_status(slot) != DEV_EXIST_UNOPENED) return false;
  slot.hDevice = handle;
  slot.byStatus = DEV_EXIST_OPENED;
  set_owner(slot, this_process());
  return true;
}

OwnedSlots owned_slots() noexcept {
  OwnedSlots owned;
  TableLock lock;
  TableLayout& table = lock.table();
  for (const TableSlot& slot : table.slots) {
    // State plays no part here: a slot whose board has left is still listed while it carries this
    // process's handle.
    if (slot.hDevice == kInvalidHandle || !is_this_process(owner_of(slot))) continue;
    owned.handles[owned.count] = slot.hDevice;
    owned.states[owned.count] = slot.byStatus;
    ++owned.count;
  }
  return owned;
}

Closing close_slot(uint8_t index, CloseRule rule) noexcept {
  Closing closing;
  if (index >= kSlotCount) return closing;
  TableLock lock;
  TableLayout& table = lock.table();
  TableSlot& slot = table.slots[index];
  if (rule == CloseRule::OnlyOpened && effective_status(slot) != DEV_EXIST_OPENED) {
    closing.notOpened = true;
    return closing;
  }
  if (held_by_other_live_process(slot)) return closing;
  // Must be read before the handle and owner are wiped below. A dead owner's handle is not passed
  // on, as it meant something only in that process.
  if (is_this_process(owner_of(slot))) closing.ownHandle = slot.hDevice;
  slot.hDevice = kInvalidHandle;
  // Only an opened slot becomes unopened; one already emptied because its board left stays empty.
  if (slot.byStatus == DEV_EXIST_OPENED) slot.byStatus = DEV_EXIST_UNOPENED;
  set_owner(slot, ProcessIdentity{});
  return closing;
}

}  // namespace kavrix::lib
