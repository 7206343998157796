// "--channels 1-4,7": the stored columns, in the order given.
#pragma once

#include <string>
#include <vector>

namespace kavrix::cli {

// 0-based channels (0 = AN1). An empty text means all eight. Throws
// std::invalid_argument with the reason for a bad list or a channel given
// twice.
std::vector<int> parse_channels(const std::string& text);

}  // namespace kavrix::cli
