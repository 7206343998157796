// The first enumeration of the boards present, run once while the table
// lives, by the first process whose monitor starts.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kavrix::lib {

// `present`: the interface paths in dev/'s byte order, or nullopt when
// the list of present interfaces could not be obtained.
void USB2InterfaceEnumerateDevices(const std::optional<std::vector<std::string>>& present);

}  // namespace kavrix::lib
