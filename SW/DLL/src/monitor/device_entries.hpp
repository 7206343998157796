// The present USB device interfaces: the entries of dev/ in the runtime
// directory, one per interface, named by its interface path.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kavrix::lib {

// Entry names in byte order (the order the first enumeration fills the
// slots in; it stands for the Windows device-interface list's order), without
// hidden names: an entry is written under a name starting with "." and then
// renamed, so those are never devices. An absent dev/ (no driver running)
// lists nothing; nullopt when dev/ exists but cannot be read.
std::optional<std::vector<std::string>> list_device_entries(const std::string& devDir);

inline bool is_hidden_entry(const char* name) noexcept { return name[0] == '.'; }

}  // namespace kavrix::lib
