// Per-process switches that an export sets and other threads read: the log
// switch and the hot-plug callback. Neither is in the shared table.
#pragma once

#include <cstdint>

#include "KavrixIO.h"

namespace kavrix::lib {

void set_log_switch(uint8_t value) noexcept;
bool log_switch_on() noexcept;

void set_notify_callback(USBNotifyCallback callback) noexcept;
USBNotifyCallback notify_callback() noexcept;

}  // namespace kavrix::lib
