#include "table/runtime_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kavrix/driver_protocol.hpp"
#include "kavrix/runtime_dir.hpp"

namespace kavrix::lib {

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
