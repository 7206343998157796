// What a process holds, read from /proc/self: its open descriptors and its
// threads. Taken before and after a stress run, so a run that leaks either
// shows up as a difference.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <map>
#include <string>

namespace kavrix::stress {

// Descriptor number -> what it points at ("socket:[123]", a path, ...).
inline std::map<int, std::string> open_descriptors() {
  std::map<int, std::string> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::stoi(entry->d_name);
    if (fd == own) continue;
    char target[512];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    fds[fd] = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?");
  }
  ::closedir(dir);
  return fds;
}

// "fd->target" for each descriptor present in one snapshot and not in the
// other (or pointing elsewhere), one per line; empty when both agree. Socket
// and pipe inode numbers count: a descriptor closed and opened again on a new
// socket is a different descriptor.
inline std::string descriptor_difference(const std::map<int, std::string>& before,
                                         const std::map<int, std::string>& after) {
  std::string text;
  for (const auto& [fd, target] : after) {
    const auto it = before.find(fd);
    if (it == before.end() || it->second != target) text += "+" + std::to_string(fd) + "->" + target + " ";
  }
  for (const auto& [fd, target] : before) {
    const auto it = after.find(fd);
    if (it == after.end() || it->second != target) text += "-" + std::to_string(fd) + "->" + target + " ";
  }
  return text;
}

inline int thread_count() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace kavrix::stress
