// Per-process state that an export sets and other threads read: the log
// switch, the hot-plug callback, and this process's id. None is in the
// shared table.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "KavrixIO.h"

namespace kavrix::lib {

void set_log_switch(uint8_t value) noexcept;
bool log_switch_on() noexcept;

void set_notify_callback(USBNotifyCallback callback) noexcept;
USBNotifyCallback notify_callback() noexcept;

// This process's id without a system call on every command: read at load
// and again in the child of every fork(). Before track_own_pid() it asks
// the kernel each time.
void track_own_pid() noexcept;
pid_t own_pid() noexcept;

}  // namespace kavrix::lib
