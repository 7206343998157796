// A USB device interface's entry in dev/, and which instance of it is there:
// a board that is unplugged and plugged in again gets a new entry, so the
// table can tell an event about the board as it is now from an old one.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kavrix::lib {

// The folder of the runtime directory that holds the entries.
inline constexpr std::string_view kDeviceDirName = "dev";

// Plain bytes: it lives in the shared table.
struct EntryId {
  uint64_t device;
  uint64_t inode;
  int64_t modifiedNs;  // the driver writes an entry once, before it appears
  bool operator==(const EntryId&) const = default;
};

// The entry named `name` (the interface path as the driver wrote it) as dev/
// holds it at this moment; nullopt when there is none. Allocates nothing, so
// it may be asked under the table's lock.
std::optional<EntryId> find_device_entry(std::string_view name) noexcept;

}  // namespace kavrix::lib
