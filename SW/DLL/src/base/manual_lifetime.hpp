// Storage for an object that the library constructs at load and destroys at
// unload, explicitly. The storage itself is trivially destructible, so the
// process's exit handlers (which run before the library's unload handler)
// never destroy the object under the monitor thread's feet.
#pragma once

#include <atomic>
#include <memory>
#include <new>
#include <utility>

namespace kavrix::lib {

template <class T>
class ManualLifetime {
 public:
  template <class... Args>
  T& emplace(Args&&... args) {
    reset();
    T* object = std::construct_at(reinterpret_cast<T*>(storage_), std::forward<Args>(args)...);
    alive_.store(true, std::memory_order_release);
    return *object;
  }
  void reset() noexcept {
    if (alive_.exchange(false, std::memory_order_acq_rel)) {
      std::destroy_at(std::launder(reinterpret_cast<T*>(storage_)));
    }
  }
  // Any thread may ask; no call may overlap reset() (the library's unload).
  T* get() noexcept {
    return alive_.load(std::memory_order_acquire) ? std::launder(reinterpret_cast<T*>(storage_)) : nullptr;
  }

 private:
  alignas(T) unsigned char storage_[sizeof(T)]{};
  std::atomic<bool> alive_{false};
};

}  // namespace kavrix::lib
