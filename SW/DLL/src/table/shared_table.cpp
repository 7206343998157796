#include "table/shared_table.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "base/process_identity.hpp"
#include "table/runtime_directory.hpp"

namespace kavrix::lib {

namespace {

constexpr const char* kTableName = "table";
constexpr const char* kGateName = "table.lock";

// The table of a process that cannot share one. Trivially destructible, so
// it outlives every exit handler.
TableLayout g_privateTable;

int flock_retry(int fd, int operation) noexcept {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

std::string describe(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A file in the runtime directory that only this user may touch.
UniqueFd open_private_file(int dirFd, const char* name, std::string& problem) {
  UniqueFd fd(::openat(dirFd, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    problem = describe(name);
    return fd;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    problem = std::string(name) + " is not this user's regular file";
    return UniqueFd();
  }
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) {
    problem = describe(name);
    return UniqueFd();
  }
  return fd;
}

// Whether `fd` is still the file at `name` (nobody removed or replaced it
// between our open and our lock).
bool still_at_path(int dirFd, const char* name, int fd) noexcept {
  struct stat held {}, atPath {};
  if (::fstat(fd, &held) != 0 || ::fstatat(dirFd, name, &atPath, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return held.st_dev == atPath.st_dev && held.st_ino == atPath.st_ino;
}

TableLayout* map_table(int fd) noexcept {
  void* p = ::mmap(nullptr, sizeof(TableLayout), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<TableLayout*>(p);
}

}  // namespace

bool initialise_table(TableLayout& table) noexcept {
  std::memset(&table, 0, sizeof table);
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  const bool made = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
                    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
                    pthread_mutex_init(&table.lock, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  if (!made) return false;
  for (TableSlot& slot : table.slots) slot.hDevice = kInvalidHandle;
  table.layoutBytes = sizeof(TableLayout);
  std::memcpy(table.magic, kTableMagic, sizeof table.magic);
  return true;
}

SharedTable::~SharedTable() { detach(); }

void SharedTable::attach(const RuntimeDirectory& dir) noexcept {
  detach();
  if (!dir.usable()) {
    problem_ = "runtime directory " + dir.path() + " refused: " + dir.refusal();
    attach_private();
    return;
  }
  try {
    if (attach_shared(dir)) return;
  } catch (...) {
    problem_ = "out of memory";
  }
  attach_private();
}

bool SharedTable::attach_shared(const RuntimeDirectory& dir) {
  dirFd_ = dir.fd();
  UniqueFd gate = open_private_file(dirFd_, kGateName, problem_);
  if (!gate) return false;
  if (flock_retry(gate.get(), LOCK_EX) != 0) {
    problem_ = describe(kGateName);
    return false;
  }
  // Only a foreign hand removes or replaces the file while we hold the gate;
  // try again a few times if that happens.
  for (int attempt = 0; attempt < 5; ++attempt) {
    UniqueFd fd = open_private_file(dirFd_, kTableName, problem_);
    if (!fd) return false;
    const bool alone = flock_retry(fd.get(), LOCK_EX | LOCK_NB) == 0;
    if (!alone && flock_retry(fd.get(), LOCK_SH) != 0) {
      problem_ = describe(kTableName);
      return false;
    }
    if (!still_at_path(dirFd_, kTableName, fd.get())) continue;

    if (alone) {
      // Nobody is attached: whatever the file holds is left over. Start anew.
      if (::ftruncate(fd.get(), 0) != 0 || ::ftruncate(fd.get(), sizeof(TableLayout)) != 0) {
        problem_ = describe(kTableName);
        return false;
      }
      shared_ = map_table(fd.get());
      if (shared_ == nullptr) {
        problem_ = describe("mapping the table");
        return false;
      }
      if (!initialise_table(*shared_)) {
        unmap();
        problem_ = "the table's lock cannot be made robust";
        return false;
      }
      // The gate keeps others out meanwhile.
      if (flock_retry(fd.get(), LOCK_SH) != 0) {
        unmap();
        problem_ = describe(kTableName);
        return false;
      }
    } else {
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0 || st.st_size != static_cast<off_t>(sizeof(TableLayout))) {
        problem_ = "the table in use has another layout";
        return false;
      }
      shared_ = map_table(fd.get());
      if (shared_ == nullptr) {
        problem_ = describe("mapping the table");
        return false;
      }
      if (std::memcmp(shared_->magic, kTableMagic, sizeof kTableMagic) != 0 ||
          shared_->layoutBytes != sizeof(TableLayout)) {
        unmap();
        problem_ = "the table in use has another layout";
        return false;
      }
    }
    tableFd_ = std::move(fd);
    table_.store(shared_, std::memory_order_release);
    return true;
  }
  problem_ = "the table file keeps changing";
  return false;
}

void SharedTable::attach_private() noexcept {
  dirFd_ = -1;
  // A private table's lock serves this process's threads only.
  initialise_table(g_privateTable);
  table_.store(&g_privateTable, std::memory_order_release);
}

bool SharedTable::fall_back_to_private() noexcept {
  std::lock_guard lock(fallbackMutex_);
  if (shared_ == nullptr || table_.load(std::memory_order_acquire) != shared_) return false;
  // Read without the lock, which no longer works; this process's own slots
  // are written by this process alone.
  initialise_table(g_privateTable);
  g_privateTable.enumerated = 1;
  for (size_t i = 0; i < std::size(shared_->slots); ++i) {
    const TableSlot& slot = shared_->slots[i];
    if (is_this_process(ProcessIdentity{slot.ownerPid, slot.ownerStartTime})) g_privateTable.slots[i] = slot;
  }
  table_.store(&g_privateTable, std::memory_order_release);
  return true;
}

void SharedTable::prepare_fork() noexcept {
  if (!tableFd_ || dirFd_ < 0) return;
  UniqueFd fd(::openat(dirFd_, kTableName, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (fd && flock_retry(fd.get(), LOCK_SH) == 0 && still_at_path(dirFd_, kTableName, tableFd_.get()) &&
      still_at_path(dirFd_, kTableName, fd.get())) {
    forkHold_ = std::move(fd);
  }
}

void SharedTable::after_fork_child() noexcept {
  // The inherited descriptor shares the parent's lock; the child's own
  // hold replaces it (closing a copy leaves the parent's lock in place).
  if (forkHold_) tableFd_ = std::move(forkHold_);
}

void SharedTable::unmap() noexcept {
  if (shared_ != nullptr) ::munmap(shared_, sizeof(TableLayout));
  shared_ = nullptr;
  table_.store(nullptr, std::memory_order_release);
}

void SharedTable::abandon() noexcept {
  unmap();
  tableFd_.reset();
  dirFd_ = -1;
}

void SharedTable::detach() noexcept {
  if (!tableFd_) {
    table_.store(nullptr, std::memory_order_release);
    return;
  }
  std::string ignored;
  UniqueFd gate = open_private_file(dirFd_, kGateName, ignored);
  if (gate) flock_retry(gate.get(), LOCK_EX);
  unmap();
  // The last process out removes the table. (A failed conversion drops our
  // shared lock, which closing would do anyway.)
  if (gate && flock_retry(tableFd_.get(), LOCK_EX | LOCK_NB) == 0 &&
      still_at_path(dirFd_, kTableName, tableFd_.get())) {
    ::unlinkat(dirFd_, kTableName, 0);
  }
  tableFd_.reset();
  dirFd_ = -1;
}

}  // namespace kavrix::lib
