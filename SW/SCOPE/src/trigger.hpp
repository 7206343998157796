// The software edge trigger: finds where a channel crosses a level between
// two stored, consecutive conversions, so an edge is never seen across a hole.
#pragma once

#include <cstdint>
#include <optional>

#include "history.hpp"

namespace kavrix::scope {

enum class Slope { Rising, Falling };

struct TriggerSetting {
  int channel = 0;     // 0 = AN1
  int16_t level = 0;   // code
  Slope slope = Slope::Rising;
};

// Whether conversion i is an edge: i - 1 and i both stored, and the channel
// goes from below the level to at or above it (rising), or from at or above
// to below (falling).
bool is_edge(const History& h, const TriggerSetting& t, uint64_t i);

// The newest edge in [from, to), if any. Looks at each index at most once.
std::optional<uint64_t> newest_edge(const History& h, const TriggerSetting& t, uint64_t from, uint64_t to);

}  // namespace kavrix::scope
