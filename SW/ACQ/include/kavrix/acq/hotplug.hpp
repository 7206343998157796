// The process's hot-plug callback belongs to this library: it is the one
// caller of Kavrix_SetUSBNotify, and passes arrivals and removals on to
// any number of subscribers. Another caller of Kavrix_SetUSBNotify in the
// same process would replace it.
#pragma once

#include <cstdint>
#include <functional>

namespace kavrix::acq {

struct HotplugEvent {
  uint8_t index;
  bool arrived;  // false: removed
};

// Subscribes `fn` for as long as the Subscription lives. `fn` runs on the
// library's monitor thread: it must be quick and must not call the library.
class Subscription {
 public:
  explicit Subscription(std::function<void(const HotplugEvent&)> fn);
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

 private:
  uint64_t id_;
};

// The library's per-call trace: off unless a user asks for it. Also makes
// sure the callback is installed. Call once early in a program.
void set_trace(bool on);

}  // namespace kavrix::acq
