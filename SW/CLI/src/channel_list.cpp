/*
 * Turns a --channels text into 0-based column numbers: it cuts the text at commas, reads each
 * piece as a channel or a range, and appends the results in order. A bad item throws with the
 * whole text quoted.
 */
#include "channel_list.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace kavrix::cli {

namespace {

int channel(std::string_view text, const std::string& whole) {
  int v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // The parse must reach the end, which refuses "3x"; an empty item, as in "1,,2", fails too.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v < 1 || v > 8)
    throw std::invalid_argument("--channels " + whole + ": channels are 1 to 8, as in 1-4,7");
  return v - 1;
}

}  // namespace

std::vector<int> parse_channels(const std::string& text) {
  if (text.empty()) return {0, 1, 2, 3, 4, 5, 6, 7};
  std::vector<int> out;
  std::string_view rest = text;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    const auto dash = item.find('-');
    const int from = channel(item.substr(0, dash), text);
    const int to = dash == std::string_view::npos ? from : channel(item.substr(dash + 1), text);
    // Ranges may run downwards: 4-2 gives 3, 2, 1.
    const int step = from <= to ? 1 : -1;
    for (int c = from;; c += step) {
      if (std::find(out.begin(), out.end(), c) != out.end())
        throw std::invalid_argument("--channels " + text + ": AN" + std::to_string(c + 1) + " is given twice");
      out.push_back(c);
      if (c == to) break;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace kavrix::cli
