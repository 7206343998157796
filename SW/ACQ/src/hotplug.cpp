#include "kavrix/acq/hotplug.hpp"

#include <map>
#include <mutex>

#include "KavrixIO.h"

namespace kavrix::acq {

namespace {

struct Hub {
  std::mutex mutex;
  std::map<uint64_t, std::function<void(const HotplugEvent&)>> subscribers;
  uint64_t next = 1;
  bool installed = false;
  bool trace = false;
  // Removing the callback waits for one that is running, so no call reaches
  // a destroyed hub. Not under the mutex: a running callback may wait on it.
  ~Hub() {
    if (installed) Kavrix_SetUSBNotify(trace ? 1 : 0, nullptr);
  }
};

Hub& hub() {
  static Hub h;
  return h;
}

void on_event(uint8_t index, uint32_t event) {
  Hub& h = hub();
  std::lock_guard lock(h.mutex);
  const HotplugEvent e{index, event == USB_DEVICE_PLUGGED};
  for (auto& [id, fn] : h.subscribers) fn(e);
}

void install_locked(Hub& h) {
  Kavrix_SetUSBNotify(h.trace ? 1 : 0, &on_event);
  h.installed = true;
}

}  // namespace

Subscription::Subscription(std::function<void(const HotplugEvent&)> fn) {
  Hub& h = hub();
  std::lock_guard lock(h.mutex);
  id_ = h.next++;
  h.subscribers.emplace(id_, std::move(fn));
  if (!h.installed) install_locked(h);
}

Subscription::~Subscription() {
  Hub& h = hub();
  std::lock_guard lock(h.mutex);
  h.subscribers.erase(id_);
}

void set_trace(bool on) {
  Hub& h = hub();
  std::lock_guard lock(h.mutex);
  h.trace = on;
  install_locked(h);
}

}  // namespace kavrix::acq
