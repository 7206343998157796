// Storage for an object that the library constructs at load and destroys at
// unload, explicitly. The storage itself is trivially destructible, so the
// process's exit handlers (which run before the library's unload handler)
// never destroy the object under the monitor thread's feet.
#pragma once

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
    alive_ = true;
    return *object;
  }
  void reset() noexcept {
    if (alive_) {
      alive_ = false;
      std::destroy_at(std::launder(reinterpret_cast<T*>(storage_)));
    }
  }
  T* get() noexcept { return alive_ ? std::launder(reinterpret_cast<T*>(storage_)) : nullptr; }

 private:
  alignas(T) unsigned char storage_[sizeof(T)]{};
  bool alive_ = false;
};

}  // namespace kavrix::lib
