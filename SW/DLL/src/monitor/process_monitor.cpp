#include "monitor/process_monitor.hpp"

#include <atomic>
#include <chrono>
#include <string>

#include "base/process_state.hpp"
#include "base/write_log.hpp"
#include "monitor/monitor_thread.hpp"
#include "table/device_table.hpp"
#include "table/runtime_directory.hpp"

namespace kavrix::lib {

namespace {

// Trivially destructible: threads may ask while the process runs its exit
// handlers.
constinit std::atomic<MonitorThread*> g_bound{nullptr};
constinit std::atomic<bool> g_monitorDue{false};
// How long an open waits for the monitor's first enumeration after load.
constexpr auto kReadyWait = std::chrono::milliseconds(2000);

}  // namespace

void bind_process_monitor(MonitorThread* monitor) noexcept { g_bound.store(monitor, std::memory_order_release); }

void mark_monitor_due() noexcept { g_monitorDue.store(true); }

bool monitor_due() noexcept { return g_monitorDue.load(); }

void start_monitor_if_due() noexcept {
  if (!g_monitorDue.load(std::memory_order_relaxed) || !g_monitorDue.exchange(false)) return;
  if (MonitorThread* monitor = g_bound.load(std::memory_order_acquire)) {
    try {
      monitor->start(std::string(runtime_directory()), true);
    } catch (...) {
      // Out of memory for the directory's name: the child goes on without
      // a monitor, as when its thread cannot be started.
    }
  }
}

void await_device_list() noexcept {
  MonitorThread* monitor = g_bound.load(std::memory_order_acquire);
  if (monitor == nullptr) return;
  start_monitor_if_due();
  // The monitor's own calls (from the callback) never wait for it; nor does
  // a process whose table is private (no enumeration to wait for).
  if (on_monitor_thread() || !device_table_is_shared()) return;
  if (!monitor->wait_ready(kReadyWait)) WriteLog("%s\n", "The device list is not ready yet, going on");
}

}  // namespace kavrix::lib
