#include "frame/process_state.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace kavrix::lib {

namespace {
// Trivially destructible on purpose: threads may read them while the process
// runs its exit handlers.
std::atomic<uint8_t> g_logSwitch{1};
std::atomic<USBNotifyCallback> g_callback{nullptr};
std::atomic<pid_t> g_ownPid{0};

void read_own_pid() noexcept { g_ownPid.store(::getpid(), std::memory_order_relaxed); }
}  // namespace

void set_log_switch(uint8_t value) noexcept { g_logSwitch.store(value, std::memory_order_relaxed); }
bool log_switch_on() noexcept { return g_logSwitch.load(std::memory_order_relaxed) != 0; }

void set_notify_callback(USBNotifyCallback callback) noexcept {
  g_callback.store(callback, std::memory_order_release);
}
USBNotifyCallback notify_callback() noexcept { return g_callback.load(std::memory_order_acquire); }

void track_own_pid() noexcept {
  // Once per load: the fork handler goes away when the library is unloaded.
  static const bool tracking = [] {
    read_own_pid();
    return ::pthread_atfork(nullptr, nullptr, read_own_pid) == 0;
  }();
  if (!tracking) g_ownPid.store(0, std::memory_order_relaxed);
}

pid_t own_pid() noexcept {
  const pid_t pid = g_ownPid.load(std::memory_order_relaxed);
  return pid != 0 ? pid : ::getpid();
}

}  // namespace kavrix::lib
