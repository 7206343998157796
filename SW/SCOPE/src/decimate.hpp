// From the history to what one frame draws: the minimum and maximum per
// pixel column, or, where a column covers less than one conversion, the
// conversions themselves.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "history.hpp"

namespace kavrix::scope {

// `columns` pixel columns over conversion indexes: column c covers the
// indexes i with start + c * perColumn <= i < start + (c + 1) * perColumn.
struct Grid {
  double start = 0;      // index at the left edge (may lie before the first)
  double perColumn = 1;  // conversions per column
  int columns = 1;

  // The first index at or after column c's left edge (c may be `columns`).
  uint64_t column_first(int c) const {
    const double x = std::ceil(start + c * perColumn);
    return x <= 0 ? 0 : static_cast<uint64_t>(x);
  }
  double x_of(double index) const { return (index - start) / perColumn; }
  bool fine() const { return perColumn < 1.0; }
};

// One Extents per column: the stored conversions it covers (empty where none).
std::vector<Extents> column_extents(const History& h, const Grid& g);

// A stored conversion drawn on its own (fine grids).
struct Point {
  uint64_t index;
  std::array<int16_t, kChannels> codes;
};
// The stored conversions on screen, and the nearest one beyond each edge so
// that segments run off the screen; a break in the indexes is a hole.
std::vector<Point> fine_points(const History& h, const Grid& g);

}  // namespace kavrix::scope
