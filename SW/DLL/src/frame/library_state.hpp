// What the library holds for this process between load and unload.
#pragma once

#include "driver/handle_table.hpp"
#include "monitor/monitor_thread.hpp"
#include "table/runtime_directory.hpp"
#include "table/shared_table.hpp"

namespace kavrix::lib {

// Members are destroyed in reverse order: the monitor stops before this
// process's connections are closed, those before the table goes, and the
// table before the directory descriptor it uses. None of it is a static
// object of its own, which the process's exit handlers would destroy while
// the monitor thread still runs.
struct LibraryState {
  RuntimeDirectory directory;
  SharedTable table;
  HandleTable handles;
  MonitorThread monitor;
};

// Null before load and after unload.
LibraryState* library_state() noexcept;

// Every export calls this first: in the child of a fork() it starts the
// child's own monitor thread (once).
void start_monitor_if_due() noexcept;

// The open functions and the serial query call this first: waits (at most
// 2 s) until this process's monitor has registered and run the first
// enumeration, so a call right after load sees the boards already plugged
// in. Never waits on the monitor thread, nor with a private table; a wait
// that runs out logs one line and the call goes on.
void await_device_list() noexcept;

}  // namespace kavrix::lib
