/*
 * Reads the directory afresh on each call and keeps no state, so DevWatch sets its watch before
 * listing.
 */
#include "monitor/device_entries.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace kavrix::lib {

std::optional<std::vector<std::string>> list_device_entries(const std::string& devDir) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(devDir.c_str()), ::closedir);
  if (!dir) {
    // On a resync the empty list makes DevWatch report all known entries as removed, whereas
    // nullopt leaves them known.
    if (errno == ENOENT) return std::vector<std::string>{};
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!is_hidden_entry(entry->d_name)) names.emplace_back(entry->d_name);
  }
  // readdir promises no order.
  std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned char
  return names;
}

}  // namespace kavrix::lib
