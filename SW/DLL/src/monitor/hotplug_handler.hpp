// The hot-plug handler: brings the shared table up to date for one arrival
// or removal and tells this process's callback.
#pragma once

#include <map>
#include <string>

#include "monitor/dev_watch.hpp"

namespace kavrix::lib {

class HandleTable;

// What this process's callback has been told: each board it heard arrive
// (or found in the table when the monitor started) and not yet leave,
// upper-case path -> index. The callback follows this process's own order
// of events, while the table follows dev/ as it is now; a process that has
// fallen behind may handle a removal after the board's slot was cleared and
// given to another board, or after the board came back in another slot. So
// a removal is always reported with the index its board was reported with,
// and a board this process never reported is not reported leaving.
using ReportedBoards = std::map<std::string, int>;

// The boards the table holds when the monitor starts.
ReportedBoards boards_in_table();

// Handles one event: the table, the log, this process's lost connections
// (closed in `handles` before the callback hears of the event), the callback.
void MonitoUSB(const DeviceEvent& event, ReportedBoards& reported, HandleTable& handles);

}  // namespace kavrix::lib
