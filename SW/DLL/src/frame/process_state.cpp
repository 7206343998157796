#include "frame/process_state.hpp"

#include <atomic>

namespace kavrix::lib {

namespace {
// Trivially destructible on purpose: threads may read them while the process
// runs its exit handlers.
std::atomic<uint8_t> g_logSwitch{1};
std::atomic<USBNotifyCallback> g_callback{nullptr};
}  // namespace

void set_log_switch(uint8_t value) noexcept { g_logSwitch.store(value, std::memory_order_relaxed); }
bool log_switch_on() noexcept { return g_logSwitch.load(std::memory_order_relaxed) != 0; }

void set_notify_callback(USBNotifyCallback callback) noexcept {
  g_callback.store(callback, std::memory_order_release);
}
USBNotifyCallback notify_callback() noexcept { return g_callback.load(std::memory_order_acquire); }

}  // namespace kavrix::lib
