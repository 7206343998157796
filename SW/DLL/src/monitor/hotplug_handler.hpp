// The hot-plug handler: brings the shared table up to date for one arrival
// or removal and tells this process's callback.
#pragma once

#include "monitor/dev_watch.hpp"

namespace kavrix::lib {

void MonitoUSB(const DeviceEvent& event);

}  // namespace kavrix::lib
