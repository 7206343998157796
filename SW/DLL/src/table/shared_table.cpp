#include "table/shared_table.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
  if ((st.st_mode & 07777) != 0600) ::fchmod(fd.get(), 0600);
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

void initialise_table(TableLayout& table) noexcept {
  std::memset(&table, 0, sizeof table);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&table.lock, &attr);
  pthread_mutexattr_destroy(&attr);
  for (TableSlot& slot : table.slots) slot.hDevice = kInvalidHandle;
  table.layoutBytes = sizeof(TableLayout);
  std::memcpy(table.magic, kTableMagic, sizeof table.magic);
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
      table_ = map_table(fd.get());
      if (table_ == nullptr) {
        problem_ = describe("mapping the table");
        return false;
      }
      initialise_table(*table_);
      flock_retry(fd.get(), LOCK_SH);  // the gate keeps others out meanwhile
    } else {
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0 || st.st_size != static_cast<off_t>(sizeof(TableLayout))) {
        problem_ = "the table in use has another layout";
        return false;
      }
      table_ = map_table(fd.get());
      if (table_ == nullptr) {
        problem_ = describe("mapping the table");
        return false;
      }
      if (std::memcmp(table_->magic, kTableMagic, sizeof kTableMagic) != 0 ||
          table_->layoutBytes != sizeof(TableLayout)) {
        unmap();
        problem_ = "the table in use has another layout";
        return false;
      }
    }
    tableFd_ = std::move(fd);
    return true;
  }
  problem_ = "the table file keeps changing";
  return false;
}

void SharedTable::attach_private() noexcept {
  dirFd_ = -1;
  table_ = &g_privateTable;
  initialise_table(*table_);
}

void SharedTable::unmap() noexcept {
  if (table_ != nullptr && table_ != &g_privateTable) ::munmap(table_, sizeof(TableLayout));
  table_ = nullptr;
}

void SharedTable::abandon() noexcept {
  unmap();
  tableFd_.reset();
  dirFd_ = -1;
}

void SharedTable::detach() noexcept {
  if (!tableFd_) {
    table_ = nullptr;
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
