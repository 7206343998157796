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

}  // namespace kavrix::lib
