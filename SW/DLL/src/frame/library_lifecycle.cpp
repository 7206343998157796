// Load and unload of the library in a process: the ELF constructor and
// destructor play the parts of process attach and detach.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>

#include "frame/build_identity.hpp"
#include "kavrix/driver_protocol.hpp"
#include "frame/library_state.hpp"
#include "frame/log_file.hpp"
#include "frame/log_format.hpp"
#include "frame/manual_lifetime.hpp"
#include "frame/process_state.hpp"
#include "frame/write_log.hpp"
#include "table/device_table.hpp"

namespace kavrix::lib {

namespace {

constinit ManualLifetime<LibraryState> g_state;
// The process that loaded the library, or the child of a fork() that the
// fork handlers saw. Any other copy (a clone() without the handlers) that
// unloads has another pid.
constinit std::atomic<pid_t> g_loadedBy{0};
// Set in the child of a fork(): its first call into the library starts its
// own monitor thread.
constinit std::atomic<bool> g_monitorDue{false};
// How long an open waits for the monitor's first enumeration after load.
constexpr auto kReadyWait = std::chrono::milliseconds(2000);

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
    g_monitorDue.store(true);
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
    state.table.attach(state.directory);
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

void process_detach() noexcept {
  // A copy that never called into the library after the fork (it exits or
  // execs, as most children do) leaves no trace either.
  if (::getpid() != g_loadedBy.load() || g_monitorDue.load()) {
    let_go_in_forked_copy();
    return;
  }
  // The monitor thread is stopped and joined first: after unload no code of
  // the library runs in this process, and nothing follows the End line.
  if (LibraryState* state = g_state.get()) state->monitor.stop();
  WriteLog("%s++\n", "Dll_Process_Detach");
  WriteLog("%s--\n", "Dll_Process_Detach");
  g_state.reset();
  WriteLog("-----------      End       -----------\n");
  close_log_file();
}

}  // namespace

LibraryState* library_state() noexcept { return g_state.get(); }

void await_device_list() noexcept {
  LibraryState* state = g_state.get();
  if (state == nullptr) return;
  start_monitor_if_due();
  // The monitor's own calls (from the callback) never wait for it; nor does
  // a process whose table is private (no enumeration to wait for).
  if (on_monitor_thread() || !state->table.is_shared()) return;
  if (!state->monitor.wait_ready(kReadyWait)) WriteLog("%s\n", "The device list is not ready yet, going on");
}

void start_monitor_if_due() noexcept {
  if (!g_monitorDue.load(std::memory_order_relaxed) || !g_monitorDue.exchange(false)) return;
  if (LibraryState* state = g_state.get()) {
    state->monitor.start(state->directory.usable() ? state->directory.path() : std::string(), true);
  }
}

void table_lock_failed(TableLayout& table, int error) noexcept {
  LibraryState* state = g_state.get();
  if (state == nullptr || &state->table.layout() != &table) return;
  if (state->table.fall_back_to_private()) {
    WriteLog("Device table not shared (its lock failed: %s): this process works alone\n", std::strerror(error));
  }
}

TableLayout& device_table() noexcept {
  // Before load or after unload (no caller should be there) an empty table
  // stands in, so that nothing reads unmapped memory.
  struct IdleTable {
    TableLayout table;
    IdleTable() noexcept { initialise_table(table); }
  };
  static IdleTable idle;
  LibraryState* state = g_state.get();
  return state != nullptr ? state->table.layout() : idle.table;
}

std::string_view runtime_directory() noexcept {
  // No static string for the refused case: a static object would be
  // destroyed by the exit handlers while the monitor thread may still run.
  LibraryState* state = g_state.get();
  return state != nullptr && state->directory.usable() ? std::string_view(state->directory.path()) : std::string_view();
}

int runtime_directory_fd() noexcept {
  LibraryState* state = g_state.get();
  return state != nullptr && state->directory.usable() ? state->directory.fd() : -1;
}

std::string driver_socket_path() {
  const std::string_view dir = runtime_directory();
  return dir.empty() ? std::string() : std::string(dir) + "/" + std::string(kavrix::proto::kDriverSocketName);
}

}  // namespace kavrix::lib

__attribute__((constructor)) static void kavrix_library_load() { kavrix::lib::process_attach(); }
__attribute__((destructor)) static void kavrix_library_unload() { kavrix::lib::process_detach(); }
