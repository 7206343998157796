// The hot-plug handler: brings the shared table up to date for one arrival
// or removal and tells this process's callback.
#pragma once

#include <map>
#include <string>

#include "monitor/dev_watch.hpp"

namespace kavrix::lib {

// The boards this process's callback was told arrived and has not yet been
// told left: upper-case path -> the index reported. Every process handles
// every event, but not at the same pace: by the time a process that fell
// behind handles a removal, a faster one may have given the board's slot to
// a newer board, and the table no longer names the board that left. The
// removal is then reported with the index its arrival was reported with.
using ReportedBoards = std::map<std::string, int>;

void MonitoUSB(const DeviceEvent& event, ReportedBoards& reported);

}  // namespace kavrix::lib
