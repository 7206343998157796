/*
 * Walks the history by the grid's column edges, giving extents per column or single conversions.
 */
#include "decimate.hpp"

namespace kavrix::scope {

std::vector<Extents> column_extents(const History& h, const Grid& g) {
  std::vector<Extents> out(static_cast<std::size_t>(std::max(g.columns, 0)));
  uint64_t a = g.column_first(0);
  for (int c = 0; c < g.columns; ++c) {
    const uint64_t b = g.column_first(c + 1);
    // Columns narrower than a conversion can hold no index; they keep the default Extents.
    if (b > a) out[static_cast<std::size_t>(c)] = h.extents(a, b);
    a = b;
  }
  return out;
}

std::vector<Point> fine_points(const History& h, const Grid& g) {
  std::vector<Point> out;
  const uint64_t first = g.column_first(0), last = g.column_first(g.columns);
  // The comparison also keeps first - 1 from wrapping round when first is 0.
  const uint64_t a = first > h.begin() ? first - 1 : h.begin();
  const uint64_t b = std::min(last + 1, h.end());
  for (uint64_t i = a; i < b; ++i) {
    if (!h.stored(i)) continue;
    Point p{i, {}};
    for (int ch = 0; ch < kChannels; ++ch) p.codes[ch] = h.code(i, ch);
    out.push_back(p);
  }
  return out;
}

}  // namespace kavrix::scope
