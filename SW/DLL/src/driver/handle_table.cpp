#include "driver/handle_table.hpp"

#include <unistd.h>

#include <mutex>
#include <unordered_map>

#include "table/slot_access.hpp"

namespace kavrix::lib {

namespace {

// Handle values: the pid in the high half, a per-process counter in the low
// half. The counter skips 0 and all-ones, so no value is ever kInvalidHandle.
class HandleTable {
 public:
  uint64_t add(std::shared_ptr<DriverConnection> connection) noexcept {
    try {
      std::lock_guard lock(mutex_);
      uint32_t low;
      do {
        low = ++counter_;
      } while (low == 0 || low == ~uint32_t{0} || entries_.contains(make(low)));
      const uint64_t handle = make(low);
      entries_.emplace(handle, std::move(connection));
      return handle;
    } catch (...) {
      return kInvalidHandle;
    }
  }

  std::shared_ptr<DriverConnection> find(uint64_t handle) noexcept {
    if (!ours(handle)) return nullptr;
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(handle);
    return it == entries_.end() ? nullptr : it->second;
  }

  bool remove(uint64_t handle) noexcept {
    if (!ours(handle)) return false;
    std::shared_ptr<DriverConnection> last;  // closes outside the lock
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(handle);
    if (it == entries_.end()) return false;
    last = std::move(it->second);
    entries_.erase(it);
    return true;
  }

 private:
  static uint64_t make(uint32_t low) noexcept {
    return static_cast<uint64_t>(static_cast<uint32_t>(::getpid())) << 32 | low;
  }
  // A forked child has another pid, so its parent's values never resolve.
  static bool ours(uint64_t handle) noexcept {
    return handle != kInvalidHandle && (handle >> 32) == static_cast<uint32_t>(::getpid());
  }

  std::mutex mutex_;
  uint32_t counter_ = 0;
  std::unordered_map<uint64_t, std::shared_ptr<DriverConnection>> entries_;
};

HandleTable& handles() noexcept {
  static HandleTable table;
  return table;
}

}  // namespace

uint64_t register_handle(std::shared_ptr<DriverConnection> connection) noexcept {
  if (!connection) return kInvalidHandle;
  return handles().add(std::move(connection));
}

std::shared_ptr<DriverConnection> resolve_handle(uint64_t handle) noexcept { return handles().find(handle); }

bool release_handle(uint64_t handle) noexcept { return handles().remove(handle); }

}  // namespace kavrix::lib
