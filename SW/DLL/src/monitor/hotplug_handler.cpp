#include "monitor/hotplug_handler.hpp"

#include "KavrixIO.h"
#include "driver/handle_table.hpp"
#include "base/process_state.hpp"
#include "base/write_log.hpp"
#include "table/device_path.hpp"
#include "table/slot_updates.hpp"

namespace kavrix::lib {

namespace {

// Called on the monitor thread, after the table update and outside the
// table's lock, so the callback may call back into the library.
void notify(int index, uint32_t event) { call_notify_callback(static_cast<uint8_t>(index), event); }

void remember(ReportedBoards& reported, const std::string& path, int index) {
  try {
    reported[path] = index;
  } catch (...) {
    // Out of memory: the board's removal will not be reported.
  }
}

// Each handler updates the table and logs; the index to report, or -1.
// The log texts here ("Find a empty index", "USB device pluged", the name
// MonitoUSB, the Windows message names) are kept letter for letter: programs
// and people search the log for them.
int arrival(const DeviceEvent& event, const std::string& path, ReportedBoards& reported) {
  WriteLog("DBT_DEVICEARRIVAL %s\n", path.c_str());
  if (!is_board_path(path) || !fits_in_slot(path)) return -1;
  const Arrival result = enter_board(path, event.path);
  if (result.emptyIndex >= 0) WriteLog("Find a empty index = %d\n", result.emptyIndex);
  int index = -1;
  if (result.existingIndex >= 0) {
    WriteLog("Find a existed index = %d\n", result.existingIndex);
    index = result.existingIndex;
  } else if (result.enteredIndex >= 0) {
    WriteLog("update dev[%d] path = %s\n", result.enteredIndex, path.c_str());
    index = result.enteredIndex;
  } else if (result.gone && result.emptyIndex >= 0) {
    // The board left again before this process got here. The table stays
    // as dev/ has it; the callback hears the arrival as if the board had
    // been entered and removed at once, and hears the removal next.
    WriteLog("%s\n", "The device has gone again, not entered");
    index = result.emptyIndex;
  } else {
    WriteLog("%s\n", "No empty index, the device is not entered");
  }
  if (index >= 0) remember(reported, path, index);
  return index;
}

int removal(const DeviceEvent& event, const std::string& path, ReportedBoards& reported) {
  WriteLog("DBT_DEVICEREMOVECOMPLETE %s\n", path.c_str());
  remove_board(path, event.path);
  const auto heard = reported.find(path);
  if (heard == reported.end()) return -1;
  const int index = heard->second;
  reported.erase(heard);
  return index;
}

}  // namespace

ReportedBoards boards_in_table() {
  ReportedBoards reported;
  for (auto& [path, index] : present_boards()) reported.emplace(std::move(path), index);
  return reported;
}

void MonitoUSB(const DeviceEvent& event, ReportedBoards& reported, HandleTable& handles) {
  WriteLog("%s++\n", "MonitoUSB");
  const std::string path = upper_case(event.path);
  const bool arrived = event.kind == DeviceEvent::Kind::Arrival;
  const int index = arrived ? arrival(event, path, reported) : removal(event, path, reported);
  // A board that left, or came back and went to another opener, may have
  // taken a handle of this process out of the table: its connection is
  // closed here, before the callback hears of the event.
  handles.close_lost();
  if (index >= 0) notify(index, arrived ? USB_DEVICE_PLUGGED : USB_DEVICE_REMOVED);
  WriteLog("%s\n", arrived ? "USB device pluged" : "USB device removed");
  WriteLog("%s--\n", "MonitoUSB");
}

}  // namespace kavrix::lib
