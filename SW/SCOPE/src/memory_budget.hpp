// How much memory a history may take: half of what the kernel says is
// available, so that a history larger than memory is refused before it is
// made, with the longest that fits, instead of ending the program.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace kavrix::scope {

// MemAvailable of a /proc/meminfo text, in bytes; nullopt when the line is
// missing or not "MemAvailable: <digits> kB".
std::optional<uint64_t> parse_mem_available(std::string_view meminfo);
// /proc/meminfo's MemAvailable now; nullopt when it cannot be read or parsed.
std::optional<uint64_t> read_mem_available();

// Where MemAvailable comes from (tests give their own); empty: /proc/meminfo.
using MemAvailableSource = std::function<std::optional<uint64_t>()>;

// A history of `seconds` at `rateHz` against the budget.
struct HistoryFit {
  bool fits = false;
  uint64_t bytes = 0;           // what it would take (UINT64_MAX: beyond any memory)
  uint64_t budget = 0;          // what it may take: half of MemAvailable (UINT64_MAX: unknown)
  uint64_t largestSeconds = 0;  // the longest whole-second history within the budget
};
HistoryFit fit_history(double rateHz, double seconds, uint64_t budgetBytes);
// fit_history against half of MemAvailable as `source` tells it now.
HistoryFit fit_history_now(double rateHz, double seconds, const MemAvailableSource& source);

}  // namespace kavrix::scope
