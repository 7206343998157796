// Per-process state that an export sets and other threads read: the log
// switch, the hot-plug callback, this process's id and the driver's
// deadline. None is in the shared table.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "KavrixIO.h"

namespace kavrix::lib {

void set_log_switch(uint8_t value) noexcept;
bool log_switch_on() noexcept;

// Setting null from any thread but the monitor's returns only once no
// callback is running, so a program can quiesce the callback before exit.
void set_notify_callback(USBNotifyCallback callback) noexcept;
// Calls the callback, if one is set, on the monitor thread. While it runs,
// setting null from another thread waits.
void call_notify_callback(uint8_t index, uint32_t event) noexcept;
// Marks the calling thread as the monitor thread (or unmarks it).
void set_monitor_thread(bool isMonitor) noexcept;
bool on_monitor_thread() noexcept;

// This process's id without a system call on every command: read at load
// and again in the child of every fork() (read_own_pid). Before the first
// read it asks the kernel each time.
void read_own_pid() noexcept;
pid_t own_pid() noexcept;

// In the child of a fork(): the callback's lock may have been held by the
// parent's monitor thread, which the child does not have.
void reset_callback_lock_in_child() noexcept;

// How long one driver request may take before it fails and its connection
// is failed for good: KAVRIX_DRIVER_TIMEOUT_MS at load, else 5 s.
inline constexpr uint32_t kDefaultDriverTimeoutMs = 5000;
void read_driver_timeout() noexcept;
uint32_t driver_timeout_ms() noexcept;

}  // namespace kavrix::lib
