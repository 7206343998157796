// This process's handles: the opaque values stored in a slot's hDevice map
// to driver connections of this process only. Values carry the process id,
// so a value written by another process never resolves here.
//
// The table is what releases this process's connections, whatever other
// processes do to the shared slots: after each hot-plug event the monitor
// compares it with the slots this process owns (HandleTable::close_lost).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace kavrix::lib {

class DriverConnection;

class HandleTable {
 public:
  HandleTable() noexcept = default;
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  uint64_t add(std::shared_ptr<DriverConnection> connection) noexcept;
  void confirm(uint64_t handle) noexcept;
  std::shared_ptr<DriverConnection> find(uint64_t handle) noexcept;
  std::shared_ptr<DriverConnection> take(uint64_t handle) noexcept;
  // Brings this process's connections in line with the slots it owns: a
  // connection whose slot is open stays; one whose slot's board has left
  // (state 0, handle kept) is closed, its handle kept so that commands on it
  // fail and the close function releases it; one that no slot holds any
  // more (its slot went to another board, or another process opened the
  // board that came back) is released.
  void close_lost() noexcept;
  // In a forked copy of the process: closes the copies of the connections'
  // descriptors, nothing else (see DriverConnection::abandon).
  void abandon() noexcept;

  // Around fork(): the parent holds the lock across it, so the child never
  // inherits it held; the child forgets the parent's connections, closing
  // its copies of their descriptors.
  void prepare_fork() noexcept { mutex_.lock(); }
  void after_fork_parent() noexcept { mutex_.unlock(); }
  void after_fork_child() noexcept;

 private:
  struct Entry {
    std::shared_ptr<DriverConnection> connection;
    bool committed = false;  // its slot records it: from then on the table decides
  };
  static uint64_t make(uint32_t low) noexcept;
  static bool ours(uint64_t handle) noexcept;

  std::mutex mutex_;
  uint32_t counter_ = 0;
  std::unordered_map<uint64_t, Entry> entries_;
};

// The handles of this process: the composition root binds its table at load
// and unbinds it (null) at unload. The functions below work on the bound
// table; unbound, they hold and resolve nothing.
void bind_handle_table(HandleTable* table) noexcept;

// Registers an open connection and returns its handle value (never
// kInvalidHandle; kInvalidHandle when it cannot). Until confirm_handle the
// handle is being put into its slot and HandleTable::close_lost leaves it be.
uint64_t register_handle(std::shared_ptr<DriverConnection> connection) noexcept;
void confirm_handle(uint64_t handle) noexcept;

// The connection behind a handle value of this process, or null. The
// returned reference keeps the connection alive for one request even if
// another thread closes the handle meanwhile.
std::shared_ptr<DriverConnection> resolve_handle(uint64_t handle) noexcept;

// Forgets a handle of this process and closes its connection; when this
// returns the driver has let go of the board. Returns false for a value this
// process does not hold.
bool release_handle(uint64_t handle) noexcept;

}  // namespace kavrix::lib
