// The device table that every process of the user shares: the file `table`
// in the runtime directory, mapped MAP_SHARED.
//
// Lifetime: each attached process holds a shared flock on the table file for
// as long as it has the library loaded. Attaching and detaching happen under
// an exclusive flock on `table.lock`, so exactly one of them runs at a time:
// an attacher that can also take the table's flock exclusively knows nobody
// is attached (a crashed process holds no lock) and makes a fresh table; a
// detacher that can is the last one and removes the file.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

#include "table/table_layout.hpp"
#include <kavrix/unique_fd.hpp>

namespace kavrix::lib {

class RuntimeDirectory;

class SharedTable {
 public:
  SharedTable() noexcept = default;
  ~SharedTable();
  SharedTable(const SharedTable&) = delete;
  SharedTable& operator=(const SharedTable&) = delete;

  // Attaches to the user's table, making it if this is the first process.
  // On any failure the process gets a private, empty table, and `problem()`
  // says why.
  void attach(const RuntimeDirectory& dir) noexcept;

  // Unmaps the table; the last process to detach removes it.
  void detach() noexcept;

  // In a forked copy of the process: unmaps this copy's mapping and closes
  // its descriptor, which shares the original's lock: no lock is changed
  // and the file stays.
  void abandon() noexcept;

  bool is_shared() const noexcept {
    return shared_ != nullptr && table_.load(std::memory_order_acquire) == shared_;
  }
  const std::string& problem() const noexcept { return problem_; }

  TableLayout& layout() noexcept { return *table_.load(std::memory_order_acquire); }

  // The shared table's lock cannot be taken any more: from now on this
  // process works on a private table holding the slots it owns (same
  // indexes, same handles). The shared mapping stays until detach, since
  // other threads may still be reading it. False when already private.
  bool fall_back_to_private() noexcept;

  // Around fork(): the child gets its own hold on the table (a new open
  // file description, locked shared) before fork() returns, so a parent
  // that exits never removes a table its child still uses.
  void prepare_fork() noexcept;
  void after_fork_parent() noexcept { forkHold_.reset(); }
  void after_fork_child() noexcept;

 private:
  bool attach_shared(const RuntimeDirectory& dir);
  void attach_private() noexcept;
  void unmap() noexcept;

  std::atomic<TableLayout*> table_{nullptr};  // the table in use: shared_ or the private one
  TableLayout* shared_ = nullptr;             // the shared mapping, or null
  std::mutex fallbackMutex_;
  UniqueFd forkHold_;  // the child's hold, between prepare_fork and after_fork_*
  UniqueFd tableFd_;   // holds the shared flock while attached
  int dirFd_ = -1;     // the runtime directory's, owned by RuntimeDirectory
  std::string problem_;
};

// Fresh contents: every slot empty with an invalid handle, the lock made.
// False when the lock could not be made process-shared and robust.
bool initialise_table(TableLayout& table) noexcept;

}  // namespace kavrix::lib
