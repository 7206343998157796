#include "table/enumeration.hpp"

#include "KavrixIO.h"
#include "base/write_log.hpp"
#include "table/device_path.hpp"
#include "table/slot_updates.hpp"

namespace kavrix::lib {

void USB2InterfaceEnumerateDevices(const std::optional<std::vector<std::string>>& present) {
  constexpr const char* kTrace = "USB2InterfaceEnumerateDevices";
  WriteLog("%s++\n", kTrace);
  // Both early returns leave out the "--" line, and the failure line keeps
  // its text: logs have always shown them so, and readers rely on it.
  if (!begin_enumeration()) return;  // another process did it while the table lives
  if (!present) {
    WriteLog("%s\n", "can't find usb device!!!");
    return;
  }
  for (const std::string& entry : *present) {
    const std::string path = upper_case(entry);
    if (!is_board_path(path) || !fits_in_slot(path)) continue;
    const Arrival arrival = enter_board(path, entry);
    if (arrival.enteredIndex >= 0) {
      WriteLog("the %d = %s,status = %d\n", arrival.enteredIndex, path.c_str(), DEV_EXIST_UNOPENED);
    }
    if (arrival.emptyIndex < 0 && arrival.existingIndex < 0 && !arrival.gone) break;  // all ten slots taken
  }
  WriteLog("%s--\n", kTrace);
}

}  // namespace kavrix::lib
