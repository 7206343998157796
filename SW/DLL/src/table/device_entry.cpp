/*
 * Identifies a device's entry in dev/ by its inode data, looked up relative to the runtime
 * directory's descriptor without opening the entry.
 */
#include "table/device_entry.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "table/runtime_directory.hpp"
#include "table/slot_access.hpp"

namespace kavrix::lib {

std::optional<EntryId> find_device_entry(std::string_view name) noexcept {
  // "dev/<name>" relative to the runtime directory; names are at most one
  // slot's path long and never contain '/'.
  char relative[kDeviceDirName.size() + 1 + kSlotPathBytes];
  // A name of 255 characters just fits: 3 for the folder, 1 for the slash, 255 and the zero fill
  // the 260 bytes.
  if (name.empty() || !fits_slot(name.size()) || name.find('/') != std::string_view::npos) return std::nullopt;
  std::memcpy(relative, kDeviceDirName.data(), kDeviceDirName.size());
  relative[kDeviceDirName.size()] = '/';
  std::memcpy(relative + kDeviceDirName.size() + 1, name.data(), name.size());
  relative[kDeviceDirName.size() + 1 + name.size()] = '\0';
  struct stat st {};
  // Without a usable runtime directory the descriptor is -1, so the call fails and no entry is
  // reported.
  if (::fstatat(runtime_directory_fd(), relative, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return EntryId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                 static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace kavrix::lib
