#include "measure.hpp"

#include <cmath>

namespace kavrix::scope {

namespace {

// Rising crossings of the middle level with a tenth of the swing of
// hysteresis, so noise on a slow edge counts once.
std::optional<double> frequency(const History& h, int ch, uint64_t a, uint64_t b, uint64_t step, const Extent& e,
                                double rateHz) {
  if (rateHz <= 0 || e.empty() || e.max - e.min < 8) return std::nullopt;
  const double mid = (static_cast<double>(e.min) + e.max) / 2, hyst = (static_cast<double>(e.max) - e.min) / 10;
  int state = 0;  // -1 below, 1 above
  uint64_t firstRise = 0, lastRise = 0, rises = 0;
  for (uint64_t i = a; i < b; i += step) {
    const double v = h.code(i, ch);
    if (v < mid - hyst) {
      state = -1;
    } else if (v > mid + hyst) {
      if (state == -1) {
        if (rises++ == 0) firstRise = i;
        lastRise = i;
      }
      state = 1;
    }
  }
  if (rises < 2) return std::nullopt;
  return static_cast<double>(rises - 1) * rateHz / static_cast<double>(lastRise - firstRise);
}

}  // namespace

Measurements measure(const History& h, uint64_t a, uint64_t b, double rateHz, double voltsPerCode) {
  Measurements out{};
  a = std::max(a, h.begin());
  b = std::min(b, h.end());
  if (a >= b) return out;
  const Extents ext = h.extents(a, b);
  const uint64_t step = std::max<uint64_t>(1, (b - a) / kMeasureExact);
  const bool hole = h.has_hole(a, b);
  std::array<double, kChannels> sum{}, sq{};
  uint64_t n = 0;
  for (uint64_t i = a; i < b; i += step) {
    if (!h.stored(i)) continue;
    ++n;
    for (int ch = 0; ch < kChannels; ++ch) {
      const double v = h.code(i, ch);
      sum[ch] += v;
      sq[ch] += v * v;
    }
  }
  for (int ch = 0; ch < kChannels; ++ch) {
    Measurement& m = out[ch];
    if (ext[ch].empty() || n == 0) continue;
    m.valid = true;
    m.mean = sum[ch] / n * voltsPerCode;
    m.rms = std::sqrt(sq[ch] / n) * voltsPerCode;
    m.min = ext[ch].min * voltsPerCode;
    m.max = ext[ch].max * voltsPerCode;
    if (!hole) {
      m.frequency = frequency(h, ch, a, b, step, ext[ch], rateHz);
    }
  }
  return out;
}

}  // namespace kavrix::scope
