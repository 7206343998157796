// What a process holds, read from /proc/self: its open descriptors and its
// threads. Taken before and after a stress run, so a run that leaks either
// shows up as a difference.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

namespace kavrix::test {

// What one descriptor refers to. The device and inode identify it; the
// link text ("socket:[123]", a path) is only shown, since a file that an
// inherited descriptor points at may be renamed meanwhile (ctest renames
// its own log) without anything leaking.
struct OpenDescriptor {
  dev_t device = 0;
  ino_t inode = 0;
  std::string target;
  bool operator==(const OpenDescriptor& other) const { return device == other.device && inode == other.inode; }
};

struct CloseDir {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, CloseDir>;

inline std::map<int, OpenDescriptor> open_descriptors() {
  std::map<int, OpenDescriptor> fds;
  const DirHandle dir(::opendir("/proc/self/fd"));
  if (!dir) return fds;
  const int own = ::dirfd(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::stoi(entry->d_name);
    if (fd == own) continue;
    OpenDescriptor& d = fds[fd];
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      d.device = st.st_dev;
      d.inode = st.st_ino;
    }
    char target[512];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    d.target = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?");
  }
  return fds;
}

// "fd->target" for each descriptor present in one snapshot and not in the
// other (or referring to another file), separated by spaces; empty when both
// agree. Socket and pipe inodes count: a descriptor closed and opened again
// on a new socket is a different descriptor.
inline std::string descriptor_difference(const std::map<int, OpenDescriptor>& before,
                                         const std::map<int, OpenDescriptor>& after) {
  std::string text;
  for (const auto& [fd, d] : after) {
    const auto it = before.find(fd);
    if (it == before.end() || !(it->second == d)) text += "+" + std::to_string(fd) + "->" + d.target + " ";
  }
  for (const auto& [fd, d] : before) {
    const auto it = after.find(fd);
    if (it == after.end() || !(it->second == d)) text += "-" + std::to_string(fd) + "->" + d.target + " ";
  }
  return text;
}

inline int thread_count() {
  int count = 0;
  const DirHandle dir(::opendir("/proc/self/task"));
  if (!dir) return -1;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] != '.') ++count;
  }
  return count;
}

}  // namespace kavrix::test
