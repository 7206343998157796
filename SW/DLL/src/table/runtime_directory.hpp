// The per-user runtime directory where the library, the driver and the
// simulator meet. The table and the device entries there decide what the
// library opens, so a directory that is not the user's own is refused.
#pragma once

#include <string>
#include <string_view>

#include <kavrix/unique_fd.hpp>

namespace kavrix::lib {

class RuntimeDirectory {
 public:
  // Creates the directory (0700) when missing and checks it: a real
  // directory (not a symbolic link), owned by this user, writable by nobody
  // else. On refusal `usable()` is false and `refusal()` says why.
  static RuntimeDirectory open() noexcept;

  bool usable() const noexcept { return static_cast<bool>(fd_); }
  const std::string& path() const noexcept { return path_; }
  int fd() const noexcept { return fd_.get(); }
  const std::string& refusal() const noexcept { return refusal_; }

  // In a forked copy of the process: closes this copy's descriptor.
  void abandon() noexcept { fd_.reset(); }

 private:
  std::string path_;
  UniqueFd fd_;
  std::string refusal_;
};

// The directory this process works in: the composition root binds it
// after opening it at load and unbinds it (null) before it goes at unload.
void bind_runtime_directory(const RuntimeDirectory* dir) noexcept;

// The checked runtime directory of this process, or the empty text when it
// was refused or none is bound (the library then runs with a private,
// empty table).
std::string_view runtime_directory() noexcept;

// Its descriptor, or -1 when it was refused or none is bound.
int runtime_directory_fd() noexcept;

}  // namespace kavrix::lib
