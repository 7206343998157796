// What the library holds for this process between load and unload.
#pragma once

#include "monitor/monitor_thread.hpp"
#include "table/runtime_directory.hpp"
#include "table/shared_table.hpp"

namespace kavrix::lib {

// Members are destroyed in reverse order: the monitor stops before the table
// goes, and the table before the directory descriptor it uses.
struct LibraryState {
  RuntimeDirectory directory;
  SharedTable table;
  MonitorThread monitor;
};

// Null before load and after unload.
LibraryState* library_state() noexcept;

}  // namespace kavrix::lib
