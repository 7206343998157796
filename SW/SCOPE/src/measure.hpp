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
// one so that a frame's cost stays bounded; minimum and maximum stay exact.
inline constexpr uint64_t kMeasureExact = 1u << 20;

// Over [a, b). `rateHz` 0 leaves the frequency blank.
Measurements measure(const History& h, uint64_t a, uint64_t b, double rateHz, double voltsPerCode);

}  // namespace kavrix::scope
