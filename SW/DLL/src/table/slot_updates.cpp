#include "table/slot_updates.hpp"

#include <cstring>

#include "KavrixIO.h"
#include "table/device_table.hpp"
#include "table/process_identity.hpp"
#include "table/table_lock.hpp"

namespace kavrix::lib {

namespace {

std::string_view path_of(const TableSlot& slot) noexcept {
  return std::string_view(slot.szDevPath, ::strnlen(slot.szDevPath, kPathBytes - 1));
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
  return owner.pid != 0 && !is_this_process(owner) && is_alive(owner);
}

}  // namespace

SlotSnapshot read_slot(uint8_t index) noexcept {
  if (index >= kSlotCount) return {};
  TableLayout& table = device_table();
  TableSlot copy{};
  {
    TableLock lock(table);
    const TableSlot& slot = table.slots[index];
    copy.hDevice = slot.hDevice;
    copy.byStatus = slot.byStatus;
    copy.ownerPid = slot.ownerPid;
    copy.ownerStartTime = slot.ownerStartTime;
  }
  return SlotSnapshot{copy.hDevice, effective_status(copy)};
}

void read_slot_path(uint8_t index, SlotPath& record) noexcept {
  record = SlotPath{};
  if (index >= kSlotCount) return;
  TableLayout& table = device_table();
  TableSlot copy{};
  {
    TableLock lock(table);
    copy = table.slots[index];
  }
  record.hDevice = copy.hDevice;
  record.status = effective_status(copy);
  const std::string_view path = path_of(copy);
  std::memcpy(record.szDevPath, path.data(), path.size());
}

bool begin_enumeration() noexcept {
  TableLayout& table = device_table();
  TableLock lock(table);
  if (table.enumerated != 0) return false;
  table.enumerated = 1;
  return true;
}

Arrival enter_board(std::string_view upperPath) noexcept {
  Arrival arrival;
  if (upperPath.size() >= kPathBytes) return arrival;
  TableLayout& table = device_table();
  TableLock lock(table);
  for (int i = 0; i < kSlotCount; ++i) {
    const TableSlot& slot = table.slots[i];
    if (slot.byStatus == DEV_NOT_EXIST) {
      if (arrival.emptyIndex < 0) arrival.emptyIndex = i;
    } else if (path_of(slot) == upperPath) {
      // State 1 or 2: the board is in the table already. (Passing over
      // state 2 would enter an open board twice and leave a ghost behind.)
      arrival.existingIndex = i;
      return arrival;
    }
  }
  if (arrival.emptyIndex >= 0) {
    TableSlot& slot = table.slots[arrival.emptyIndex];
    std::memset(slot.szDevPath, 0, sizeof slot.szDevPath);
    std::memcpy(slot.szDevPath, upperPath.data(), upperPath.size());
    slot.byStatus = DEV_EXIST_UNOPENED;
    arrival.enteredIndex = arrival.emptyIndex;
  }
  return arrival;
}

int remove_board(std::string_view upperPath) noexcept {
  TableLayout& table = device_table();
  TableLock lock(table);
  for (int i = 0; i < kSlotCount; ++i) {
    TableSlot& slot = table.slots[i];
    if (path_of(slot) == upperPath) {
      slot.byStatus = DEV_NOT_EXIST;
      return i;
    }
  }
  return -1;
}

uint8_t find_slot_containing(std::string_view text) noexcept {
  TableLayout& table = device_table();
  TableLock lock(table);
  for (uint8_t i = 0; i < kSlotCount; ++i) {
    if (path_of(table.slots[i]).find(text) != std::string_view::npos) return i;
  }
  return KAVRIX_NO_DEVICE;
}

bool commit_open(uint8_t index, std::string_view path, uint64_t handle, uint64_t& replacedOwnHandle) noexcept {
  replacedOwnHandle = kInvalidHandle;
  if (index >= kSlotCount) return false;
  TableLayout& table = device_table();
  TableLock lock(table);
  TableSlot& slot = table.slots[index];
  if (path_of(slot) != path || effective_status(slot) != DEV_EXIST_UNOPENED) return false;
  // A board that left while we had it open and came back still carries our
  // old handle: hand it back for release rather than lose it.
  if (is_this_process(owner_of(slot))) replacedOwnHandle = slot.hDevice;
  slot.hDevice = handle;
  slot.byStatus = DEV_EXIST_OPENED;
  set_owner(slot, this_process());
  return true;
}

void note_failed_open(uint8_t index, std::string_view path) noexcept {
  if (index >= kSlotCount) return;
  TableLayout& table = device_table();
  TableLock lock(table);
  TableSlot& slot = table.slots[index];
  if (path_of(slot) == path && slot.byStatus == DEV_EXIST_UNOPENED) {
    slot.hDevice = kInvalidHandle;
    set_owner(slot, ProcessIdentity{});
  }
}

Closing close_slot(uint8_t index, CloseRule rule) noexcept {
  Closing closing;
  if (index >= kSlotCount) return closing;
  TableLayout& table = device_table();
  TableLock lock(table);
  TableSlot& slot = table.slots[index];
  if (rule == CloseRule::OnlyOpened && effective_status(slot) != DEV_EXIST_OPENED) {
    closing.notOpened = true;
    return closing;
  }
  if (held_by_other_live_process(slot)) return closing;
  if (is_this_process(owner_of(slot))) closing.ownHandle = slot.hDevice;
  slot.hDevice = kInvalidHandle;
  if (slot.byStatus == DEV_EXIST_OPENED) slot.byStatus = DEV_EXIST_UNOPENED;
  set_owner(slot, ProcessIdentity{});
  return closing;
}

}  // namespace kavrix::lib
