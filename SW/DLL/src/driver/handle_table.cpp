#include "driver/handle_table.hpp"

#include <atomic>
#include <vector>

#include "KavrixIO.h"
#include "driver/driver_connection.hpp"
#include "base/process_state.hpp"
#include "table/slot_access.hpp"
#include "table/slot_updates.hpp"

namespace kavrix::lib {

// Handle values: the pid in the high half, a per-process counter in the low
// half. The counter skips 0 and all-ones, so no value is ever kInvalidHandle.
uint64_t HandleTable::make(uint32_t low) noexcept {
  return static_cast<uint64_t>(static_cast<uint32_t>(own_pid())) << 32 | low;
}

// A forked child has another pid, so its parent's values never resolve.
bool HandleTable::ours(uint64_t handle) noexcept {
  return handle != kInvalidHandle && (handle >> 32) == static_cast<uint32_t>(own_pid());
}

uint64_t HandleTable::add(std::shared_ptr<DriverConnection> connection) noexcept {
  try {
    std::lock_guard lock(mutex_);
    uint32_t low;
    do {
      low = ++counter_;
    } while (low == 0 || low == ~uint32_t{0} || entries_.contains(make(low)));
    const uint64_t handle = make(low);
    entries_.emplace(handle, Entry{std::move(connection), false});
    return handle;
  } catch (...) {
    return kInvalidHandle;
  }
}

void HandleTable::confirm(uint64_t handle) noexcept {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(handle);
  if (it != entries_.end()) it->second.committed = true;
}

std::shared_ptr<DriverConnection> HandleTable::find(uint64_t handle) noexcept {
  if (!ours(handle)) return nullptr;
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(handle);
  return it == entries_.end() ? nullptr : it->second.connection;
}

std::shared_ptr<DriverConnection> HandleTable::take(uint64_t handle) noexcept {
  if (!ours(handle)) return nullptr;
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(handle);
  if (it == entries_.end()) return nullptr;
  std::shared_ptr<DriverConnection> connection = std::move(it->second.connection);
  entries_.erase(it);
  return connection;
}

void HandleTable::close_lost() noexcept {
  struct Lost {
    uint64_t handle;
    std::shared_ptr<DriverConnection> connection;
    bool forget;  // no slot holds it any more
  };
  std::vector<Lost> lost;
  try {
    // The slots are read while the handle table is locked, so a handle that
    // an open has just recorded in its slot is either not yet confirmed or
    // seen in its slot.
    std::lock_guard lock(mutex_);
    const OwnedSlots owned = owned_slots();
    for (const auto& [handle, entry] : entries_) {
      const int state = entry.committed ? owned.state_of(handle) : DEV_EXIST_OPENED;
      if (state != DEV_EXIST_OPENED) lost.push_back({handle, entry.connection, state == OwnedSlots::kNotHeld});
    }
  } catch (...) {
    // Out of memory: what was found so far is closed; the rest next time.
  }
  // Closed before they are forgotten, outside the lock (a close waits for
  // the driver to let go of the board): a close function that takes the
  // handle meanwhile waits for this close to end.
  for (const Lost& l : lost) l.connection->close();
  std::lock_guard lock(mutex_);
  for (const Lost& l : lost) {
    const auto it = entries_.find(l.handle);
    if (l.forget && it != entries_.end() && it->second.connection == l.connection) entries_.erase(it);
  }
}

void HandleTable::abandon() noexcept {
  // A thread of the original may have held the lock at the fork; then the
  // descriptors are left to the end of the process.
  if (!mutex_.try_lock()) return;
  for (auto& [handle, entry] : entries_) entry.connection->abandon();
  mutex_.unlock();
}

void HandleTable::after_fork_child() noexcept {
  for (auto& [handle, entry] : entries_) entry.connection->abandon();
  entries_.clear();
  mutex_.unlock();
}

namespace {
// Trivially destructible: the monitor thread may still ask while the
// process runs its exit handlers.
constinit std::atomic<HandleTable*> g_bound{nullptr};

HandleTable* handles() noexcept { return g_bound.load(std::memory_order_acquire); }

}  // namespace

void bind_handle_table(HandleTable* table) noexcept { g_bound.store(table, std::memory_order_release); }

uint64_t register_handle(std::shared_ptr<DriverConnection> connection) noexcept {
  HandleTable* table = handles();
  if (!connection || table == nullptr) return kInvalidHandle;
  return table->add(std::move(connection));
}

void confirm_handle(uint64_t handle) noexcept {
  if (HandleTable* table = handles()) table->confirm(handle);
}

std::shared_ptr<DriverConnection> resolve_handle(uint64_t handle) noexcept {
  HandleTable* table = handles();
  return table != nullptr ? table->find(handle) : nullptr;
}

bool release_handle(uint64_t handle) noexcept {
  HandleTable* table = handles();
  const std::shared_ptr<DriverConnection> connection = table != nullptr ? table->take(handle) : nullptr;
  if (!connection) return false;
  // Closed here even while a request on another thread still holds the
  // connection, so that the board is free when the close function returns.
  connection->close();
  return true;
}

}  // namespace kavrix::lib
