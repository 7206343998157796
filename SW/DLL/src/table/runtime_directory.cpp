#include "table/runtime_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "kavrix/runtime_dir.hpp"

namespace kavrix::lib {

namespace {
// Trivially destructible: the monitor thread may still ask while the
// process runs its exit handlers.
constinit std::atomic<const RuntimeDirectory*> g_bound{nullptr};
}  // namespace

void bind_runtime_directory(const RuntimeDirectory* dir) noexcept { g_bound.store(dir, std::memory_order_release); }

std::string_view runtime_directory() noexcept {
  // No static string for the refused case: a static object would be
  // destroyed by the exit handlers while the monitor thread may still run.
  const RuntimeDirectory* dir = g_bound.load(std::memory_order_acquire);
  return dir != nullptr && dir->usable() ? std::string_view(dir->path()) : std::string_view();
}

int runtime_directory_fd() noexcept {
  const RuntimeDirectory* dir = g_bound.load(std::memory_order_acquire);
  return dir != nullptr && dir->usable() ? dir->fd() : -1;
}

RuntimeDirectory RuntimeDirectory::open() noexcept {
  RuntimeDirectory dir;
  try {
    dir.path_ = kavrix::proto::runtime_dir();
    if (::mkdir(dir.path_.c_str(), 0700) != 0 && errno != EEXIST) {
      dir.refusal_ = std::string("cannot create it: ") + std::strerror(errno);
      return dir;
    }
    UniqueFd fd(::open(dir.path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      dir.refusal_ = errno == ELOOP || errno == ENOTDIR ? "not a directory"
                                                        : std::string("cannot open it: ") + std::strerror(errno);
      return dir;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      dir.refusal_ = std::string("cannot inspect it: ") + std::strerror(errno);
      return dir;
    }
    if (st.st_uid != ::geteuid()) {
      dir.refusal_ = "not owned by this user";
      return dir;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      dir.refusal_ = "writable by others";
      return dir;
    }
    dir.fd_ = std::move(fd);
  } catch (...) {
    dir.refusal_ = "out of memory";
  }
  return dir;
}

}  // namespace kavrix::lib
