/*
 * Tests neighbouring stored conversions for a level crossing and searches a range from its end
 * backwards, so the latest crossing ends the search.
 */
#include "trigger.hpp"

namespace kavrix::scope {

bool is_edge(const History& h, const TriggerSetting& t, uint64_t i) {
  if (i == 0 || !h.stored(i) || !h.stored(i - 1)) return false;
  const int16_t before = h.code(i - 1, t.channel), at = h.code(i, t.channel);
  return t.slope == Slope::Rising ? before < t.level && at >= t.level : before >= t.level && at < t.level;
}

std::optional<uint64_t> newest_edge(const History& h, const TriggerSetting& t, uint64_t from, uint64_t to) {
  // The oldest stored conversion has no stored predecessor. An empty range skips the loop.
  from = std::max(from, h.begin() + 1);
  to = std::min(to, h.end());
  for (uint64_t i = to; i > from;) {
    --i;
    if (is_edge(h, t, i)) return i;
  }
  return std::nullopt;
}

}  // namespace kavrix::scope
