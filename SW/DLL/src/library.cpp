// The composition root: what the library holds for a process between load
// and unload, built at load and taken apart at unload. The ELF constructor
// and destructor play the parts of process attach and detach; only this
// file registers them and the fork handlers, so the internals can be linked
// into tests without either.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <ctime>

#include "base/build_identity.hpp"
#include "base/log_file.hpp"
#include "base/log_format.hpp"
#include "base/manual_lifetime.hpp"
#include "base/process_state.hpp"
#include "base/write_log.hpp"
#include "driver/handle_table.hpp"
#include "monitor/monitor_thread.hpp"
#include "monitor/process_monitor.hpp"
#include "table/device_table.hpp"
#include "table/runtime_directory.hpp"
#include "table/shared_table.hpp"

namespace kavrix::lib {

namespace {

// Members are destroyed in reverse order: the monitor stops before this
// process's connections are closed, those before the table goes, and the
// table before the directory descriptor it uses. None of it is a static
// object of its own, which the process's exit handlers would destroy while
// the monitor thread still runs.
struct LibraryState {
  RuntimeDirectory directory;
  SharedTable table;
  HandleTable handles;
  MonitorThread monitor{handles};
};

constinit ManualLifetime<LibraryState> g_state;
// The process that loaded the library, or the child of a fork() that the
// fork handlers saw. Any other copy (a clone() without the handlers) that
// unloads has another pid.
constinit std::atomic<pid_t> g_loadedBy{0};

// fork() while the library is loaded: the child gets its own hold on the
// table and never inherits a process-local lock held by a thread it does
// not have. The handlers go away when the library is unloaded.
void prepare_fork() noexcept {
  if (LibraryState* state = g_state.get()) {
    state->table.prepare_fork();
    state->monitor.prepare_fork();
    state->handles.prepare_fork();
  }
}

void after_fork_parent() noexcept {
  if (LibraryState* state = g_state.get()) {
    state->handles.after_fork_parent();
    state->monitor.after_fork_parent();
    state->table.after_fork_parent();
  }
}

void after_fork_child() noexcept {
  read_own_pid();
  reset_callback_lock_in_child();
  if (LibraryState* state = g_state.get()) {
    state->handles.after_fork_child();
    state->monitor.after_fork_child();
    state->table.after_fork_child();
    g_loadedBy.store(::getpid());
    mark_monitor_due();
  }
}

void write_banner() {
  WriteLog("BUILD_VERSION: %s\n", kBuildVersion);
  WriteLog("BUILD_DATE: %s\n", build_date());
  WriteLog("BUILD_TIME: %s\n", build_time());
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  WriteLog("\n%s\n", date_line(local).text);
}

void process_attach() noexcept {
  g_loadedBy.store(::getpid());
  read_own_pid();
  read_driver_timeout();
  ::pthread_atfork(prepare_fork, after_fork_parent, after_fork_child);
  set_log_switch(1);
  open_log_file();
  write_banner();
  WriteLog("%s++\n", "Dll_Process_Attach");
  set_notify_callback(nullptr);
  try {
    LibraryState& state = g_state.emplace();
    state.directory = RuntimeDirectory::open();
    bind_runtime_directory(&state.directory);
    state.table.attach(state.directory);
    bind_device_table(&state.table);
    bind_handle_table(&state.handles);
    bind_process_monitor(&state.monitor);
    if (!state.table.problem().empty()) {
      WriteLog("Device table not shared (%s): this process works alone\n", state.table.problem().c_str());
    }
  } catch (...) {
    // Out of memory at load: the library loads without a table of its own.
  }
  WriteLog("%s--\n", "Dll_Process_Attach");
  // Started last, so that the monitor's trace follows the attach trace
  // rather than racing it; the load still does not wait for the thread.
  if (LibraryState* state = g_state.get()) {
    try {
      state->monitor.start(state->directory.usable() ? state->directory.path() : std::string());
    } catch (...) {
    }
  }
}

// A forked copy of the loading process shares every descriptor of the
// library with it: the driver connections, the table with its lock, the
// log. Unloading the copy closes its copies of them and does nothing else:
// no shutdown of a connection, no change of the table's lock and no
// removal of the table, no log line, and no monitor thread to stop (it was
// not copied). The state is not destroyed, since its destructors would do
// all of that.
void let_go_in_forked_copy() noexcept {
  if (LibraryState* state = g_state.get()) {
    state->monitor.abandon();
    state->handles.abandon();
    state->table.abandon();
    state->directory.abandon();
  }
  close_log_file();
}

// Before the state goes: from here on the layers see nothing bound, as
// before load.
void unbind_all() noexcept {
  bind_process_monitor(nullptr);
  bind_handle_table(nullptr);
  bind_device_table(nullptr);
  bind_runtime_directory(nullptr);
}

void process_detach() noexcept {
  // A copy that never called into the library after the fork (it exits or
  // execs, as most children do) leaves no trace either.
  if (::getpid() != g_loadedBy.load() || monitor_due()) {
    let_go_in_forked_copy();
    return;
  }
  // The monitor thread is stopped and joined first: after unload no code of
  // the library runs in this process, and nothing follows the End line.
  if (LibraryState* state = g_state.get()) state->monitor.stop();
  WriteLog("%s++\n", "Dll_Process_Detach");
  WriteLog("%s--\n", "Dll_Process_Detach");
  unbind_all();
  g_state.reset();
  WriteLog("-----------      End       -----------\n");
  close_log_file();
}

}  // namespace

}  // namespace kavrix::lib

__attribute__((constructor)) static void kavrix_library_load() { kavrix::lib::process_attach(); }
__attribute__((destructor)) static void kavrix_library_unload() { kavrix::lib::process_detach(); }
