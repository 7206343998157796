#include "monitor/hotplug_handler.hpp"

#include "KavrixIO.h"
#include "frame/process_state.hpp"
#include "frame/write_log.hpp"
#include "table/device_path.hpp"
#include "table/slot_updates.hpp"

namespace kavrix::lib {

namespace {

// Called on the monitor thread, after the table update and outside the
// table's lock, so the callback may call back into the library.
void notify(int index, uint32_t event) {
  if (USBNotifyCallback callback = notify_callback()) callback(static_cast<uint8_t>(index), event);
}

void remember(ReportedBoards& reported, const std::string& path, int index) {
  try {
    reported[path] = index;
  } catch (...) {
    // Out of memory: only a later fallback for this board is lost.
  }
}

void arrival(const std::string& path, ReportedBoards& reported) {
  WriteLog("DBT_DEVICEARRIVAL %s\n", path.c_str());
  if (!is_board_path(path) || !fits_in_slot(path)) return;
  const Arrival result = enter_board(path);
  if (result.emptyIndex >= 0) WriteLog("Find a empty index = %d\n", result.emptyIndex);
  if (result.existingIndex >= 0) {
    WriteLog("Find a existed index = %d\n", result.existingIndex);
    remember(reported, path, result.existingIndex);
    notify(result.existingIndex, USB_DEVICE_PLUGGED);
  } else if (result.enteredIndex >= 0) {
    WriteLog("update dev[%d] path = %s\n", result.enteredIndex, path.c_str());
    remember(reported, path, result.enteredIndex);
    notify(result.enteredIndex, USB_DEVICE_PLUGGED);
  } else {
    WriteLog("%s\n", "No empty index, the device is not entered");
  }
}

void removal(const std::string& path, ReportedBoards& reported) {
  WriteLog("DBT_DEVICEREMOVECOMPLETE %s\n", path.c_str());
  int index = remove_board(path);
  const auto heard = reported.find(path);
  if (heard != reported.end()) {
    if (index < 0) index = heard->second;  // its slot holds a newer board by now
    reported.erase(heard);
  }
  if (index >= 0) notify(index, USB_DEVICE_REMOVED);
}

}  // namespace

void MonitoUSB(const DeviceEvent& event, ReportedBoards& reported) {
  WriteLog("%s++\n", "MonitoUSB");
  const std::string path = upper_case(event.path);
  if (event.kind == DeviceEvent::Kind::Arrival) {
    arrival(path, reported);
    WriteLog("%s\n", "USB device pluged");
  } else {
    removal(path, reported);
    WriteLog("%s\n", "USB device removed");
  }
  WriteLog("%s--\n", "MonitoUSB");
}

}  // namespace kavrix::lib
