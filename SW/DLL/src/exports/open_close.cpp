// The four exports that open and close boards. Their log texts ("has
// close", "opened !") are kept letter for letter: log readers search for them.
#include "KavrixIO.h"
#include "driver/driver_connection.hpp"
#include "driver/handle_table.hpp"
#include "monitor/process_monitor.hpp"
#include "base/write_log.hpp"
#include "kavrix/driver_protocol.hpp"
#include "table/find_dev_index.hpp"
#include "table/runtime_directory.hpp"
#include "table/slot_access.hpp"
#include "table/slot_updates.hpp"

using namespace kavrix::lib;

namespace {

// Opens the board of slot `index` for this process, exclusively: the driver
// admits one open per board. True when the slot now holds our handle.
// Failures are not logged here; the callers log what they must.
bool open_slot(uint8_t index, const SlotPath& slot) noexcept {
  std::string socket;
  try {
    socket = driver_socket_path();
  } catch (...) {
    return false;
  }
  const std::string_view path(slot.szDevPath);
  DriverConnection::OpenResult opened{kavrix::proto::kErrFileNotFound, nullptr};
  if (!socket.empty()) opened = DriverConnection::open(socket, path);
  if (opened.status != kavrix::proto::kStatusSuccess || !opened.connection) return false;
  const uint64_t handle = register_handle(std::move(opened.connection));
  if (handle == kInvalidHandle) return false;
  if (!commit_open(index, path, slot.entry, handle)) {
    // The board left, or another process took the slot, while we opened.
    release_handle(handle);
    return false;
  }
  confirm_handle(handle);
  return true;
}

}  // namespace

extern "C" {

KAVRIX_API uint8_t Kavrix_OpenDevice(void) {
  constexpr const char* kTrace = "Kavrix_OpenDevice";
  WriteLog("%s++\n", kTrace);
  await_device_list();
  for (uint8_t index = 0; index < kSlotCount; ++index) {
    SlotPath slot;
    read_slot_path(index, slot);
    if (slot.status != DEV_EXIST_UNOPENED) continue;
    WriteLog("%s %s\n", "DEV_EXIST_UNOPENED", slot.szDevPath);
    if (open_slot(index, slot)) {
      WriteLog("dev index = %d opened !\n", index);
      WriteLog("%s--\n", kTrace);
      return index;
    }
  }
  WriteLog("%s--\n", kTrace);
  return KAVRIX_NO_DEVICE;
}

KAVRIX_API uint8_t Kavrix_OpenDeviceByNumber(const char* pSerial) {
  constexpr const char* kTrace = "Kavrix_OpenDeviceByNumber";
  WriteLog("%s++\n", kTrace);
  await_device_list();
  uint8_t result = KAVRIX_NO_DEVICE;
  const uint8_t index = FindDevIndex(pSerial);
  if (index < kSlotCount) {
    SlotPath slot;
    read_slot_path(index, slot);
    if (slot.status != DEV_EXIST_UNOPENED) {
      WriteLog("%s has opened\n", pSerial);
    } else {
      WriteLog("%s %s\n", "DEV_EXIST_UNOPENED", slot.szDevPath);
      if (open_slot(index, slot)) {
        WriteLog("dev index = %d opened !\n", index);
        result = index;
      } else {
        WriteLog("%s %s\n", "INVALID_HANDLE_VALUE", pSerial);
      }
    }
  }
  WriteLog("%s--\n", kTrace);
  return result;
}

KAVRIX_API uint8_t Kavrix_CloseDevice(uint8_t byIndex) {
  constexpr const char* kTrace = "Kavrix_CloseDevice";
  start_monitor_if_due();
  trace_entry(byIndex, kTrace);
  if (byIndex < kSlotCount) {
    const Closing closing = close_slot(byIndex, CloseRule::AnyState);
    if (closing.ownHandle != kInvalidHandle) release_handle(closing.ownHandle);
  }
  trace_exit(byIndex, kTrace);
  return 1;  // whatever happened: callers have always been able to ignore it
}

KAVRIX_API uint8_t Kavrix_CloseDeviceByNumber(const char* pSerial) {
  constexpr const char* kTrace = "Kavrix_CloseDeviceByNumber";
  start_monitor_if_due();
  WriteLog("%s++\n", kTrace);
  const uint8_t index = FindDevIndex(pSerial);
  if (index < kSlotCount) {
    const Closing closing = close_slot(index, CloseRule::OnlyOpened);
    if (closing.notOpened) WriteLog("%s has close\n", pSerial);
    if (closing.ownHandle != kInvalidHandle) release_handle(closing.ownHandle);
  }
  WriteLog("%s--\n", kTrace);
  return 1;  // whatever happened, as Kavrix_CloseDevice
}

}  // extern "C"
