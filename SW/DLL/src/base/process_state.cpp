#include "base/process_state.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace kavrix::lib {

namespace {
// Trivially destructible on purpose: threads may read them while the process
// runs its exit handlers.
std::atomic<uint8_t> g_logSwitch{1};
std::atomic<USBNotifyCallback> g_callback{nullptr};
std::atomic<pid_t> g_ownPid{0};
std::atomic<uint32_t> g_driverTimeoutMs{kDefaultDriverTimeoutMs};
// Held by the monitor thread while the callback runs. A std::mutex is
// trivially destructible with libstdc++ on Linux, so exit handlers never
// destroy it.
std::mutex g_callbackMutex;
thread_local bool t_isMonitor = false;
}  // namespace

void read_own_pid() noexcept { g_ownPid.store(::getpid(), std::memory_order_relaxed); }

void reset_callback_lock_in_child() noexcept {
  // No thread of the child holds it; a fresh lock is the same as an unlocked one.
  std::destroy_at(&g_callbackMutex);
  std::construct_at(&g_callbackMutex);
}

void set_log_switch(uint8_t value) noexcept { g_logSwitch.store(value, std::memory_order_relaxed); }
bool log_switch_on() noexcept { return g_logSwitch.load(std::memory_order_relaxed) != 0; }

void set_notify_callback(USBNotifyCallback callback) noexcept {
  if (callback == nullptr && !t_isMonitor) {
    // Waits for a callback in progress; none starts after the store.
    std::lock_guard lock(g_callbackMutex);
    g_callback.store(nullptr, std::memory_order_release);
    return;
  }
  g_callback.store(callback, std::memory_order_release);
}

void call_notify_callback(uint8_t index, uint32_t event) noexcept {
  std::lock_guard lock(g_callbackMutex);
  if (USBNotifyCallback callback = g_callback.load(std::memory_order_acquire)) callback(index, event);
}

void set_monitor_thread(bool isMonitor) noexcept { t_isMonitor = isMonitor; }
bool on_monitor_thread() noexcept { return t_isMonitor; }

void read_driver_timeout() noexcept {
  uint32_t ms = kDefaultDriverTimeoutMs;
  if (const char* text = std::getenv("KAVRIX_DRIVER_TIMEOUT_MS"); text != nullptr && *text != '\0') {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    // Anything but a whole number of milliseconds from 1 to one day keeps the default.
    if (errno == 0 && end != text && *end == '\0' && text[0] != '-' && value >= 1 && value <= 86'400'000) {
      ms = static_cast<uint32_t>(value);
    }
  }
  g_driverTimeoutMs.store(ms, std::memory_order_relaxed);
}

uint32_t driver_timeout_ms() noexcept { return g_driverTimeoutMs.load(std::memory_order_relaxed); }

pid_t own_pid() noexcept {
  const pid_t pid = g_ownPid.load(std::memory_order_relaxed);
  return pid != 0 ? pid : ::getpid();
}

}  // namespace kavrix::lib
