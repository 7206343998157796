// Per-channel measurements over the conversions on screen, from stored
// conversions only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "history.hpp"

namespace kavrix::scope {

struct Measurement {
  bool valid = false;  // some conversion was stored in the window
  double mean = 0, rms = 0, min = 0, max = 0;  // volts
  std::optional<double> frequency;             // Hz; none with a hole or under two periods
  double peak_to_peak() const { return max - min; }
};
using Measurements = std::array<Measurement, kChannels>;

// Above this many conversions, mean, RMS and frequency look at every k-th
// one so that a window's cost stays bounded; minimum and maximum stay exact.
inline constexpr uint64_t kMeasureExact = 1u << 20;

// Measures [a, b) a slice at a time, so that a long window costs each
// display frame a bounded amount rather than one frame all of it.
class Measurer {
 public:
  // Starts over on [a, b) (clipped to what `h` holds). `rateHz` 0 leaves
  // the frequency blank.
  void start(const History& h, uint64_t a, uint64_t b, double rateHz, double voltsPerCode);
  // Looks at up to `budget` more conversions of the window; true once the
  // whole window has been looked at, when result() holds its measurements.
  // Conversions that left the history meanwhile are skipped.
  bool advance(const History& h, uint64_t budget);
  bool done() const { return next_ >= b_; }
  Measurements result() const;

 private:
  // Rising crossings of the middle level with a tenth of the swing of
  // hysteresis, so noise on a slow edge counts once.
  struct Crossings {
    double low = 0, high = 0;
    int state = 0;  // -1 below, 1 above
    uint64_t first = 0, last = 0, rises = 0;
  };
  uint64_t b_ = 0, next_ = 0, step_ = 1, n_ = 0;
  double rateHz_ = 0, voltsPerCode_ = 0;
  bool hole_ = false;
  Extents extents_{};
  std::array<double, kChannels> sum_{}, squares_{};
  std::array<Crossings, kChannels> crossings_{};
};

// Over [a, b) in one go.
Measurements measure(const History& h, uint64_t a, uint64_t b, double rateHz, double voltsPerCode);

}  // namespace kavrix::scope
