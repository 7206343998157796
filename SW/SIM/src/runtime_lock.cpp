/*
 * Claims a directory for one process: creates the path, checks what is really there, then takes an
 * exclusive lock on a file inside it. The lock lasts as long as the open descriptor in lock_, so
 * the object must outlive all use of the directory.
 */
#include "runtime_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kavrix::sim {

namespace {

std::runtime_error failure(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// mkdir -p, new folders 0700.
void make_dirs(const std::string& dir) {
  // Starts at 1 to skip the root slash: "/run/a" creates "/run", then "/run/a". Existing parts are
  // accepted as they are.
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) throw failure("cannot create " + part);
  }
}

}  // namespace

RuntimeLock::RuntimeLock(const std::string& dir) {
  if (dir.empty() || dir[0] != '/') throw std::runtime_error("runtime directory '" + dir + "' is not absolute");
  make_dirs(dir);
  struct stat st {};
  // lstat does not follow a final symbolic link, so a link to a directory fails the next check.
  if (::lstat(dir.c_str(), &st) != 0) throw failure("cannot inspect " + dir);
  if (!S_ISDIR(st.st_mode)) throw std::runtime_error("runtime directory " + dir + " is not a directory");
  if (st.st_uid != ::geteuid())
    throw std::runtime_error("runtime directory " + dir + " belongs to another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    throw std::runtime_error("runtime directory " + dir + " is writable by others");
  const std::string path = dir + "/simd.lock";
  lock_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock_) throw failure("cannot open " + path);
  // Non-blocking, so a second process fails at once instead of waiting.
  if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) throw std::runtime_error("another simulator already serves " + dir);
    throw failure("cannot lock " + path);
  }
}

}  // namespace kavrix::sim
