/*
 * Measures a window of the history in slices: start() fixes the window, its extremes and the
 * crossing levels, advance() adds up sums and crossings, and result() turns them into volts and
 * hertz. The extremes come from the history's blocks, so they are known before any slice is read.
 */
#include "measure.hpp"

#include <cmath>

namespace kavrix::scope {

void Measurer::start(const History& h, uint64_t a, uint64_t b, double rateHz, double voltsPerCode) {
  *this = Measurer{};
  a = std::max(a, h.begin());
  b = std::min(b, h.end());
  rateHz_ = rateHz;
  voltsPerCode_ = voltsPerCode;
  if (a >= b) return;
  b_ = b;
  next_ = a;
  extents_ = h.extents(a, b);
  // A window of 3,000,000 conversions gives a step of 2.
  step_ = std::max<uint64_t>(1, (b - a) / kMeasureExact);
  hole_ = h.has_hole(a, b);
  for (int ch = 0; ch < kChannels; ++ch) {
    const Extent& e = extents_[ch];
    if (e.empty()) continue;
    // Codes from -100 to 300 put the middle at 100 and the levels at 60 and 140.
    const double mid = (static_cast<double>(e.min) + e.max) / 2, hyst = (static_cast<double>(e.max) - e.min) / 10;
    crossings_[ch].low = mid - hyst;
    crossings_[ch].high = mid + hyst;
  }
}

bool Measurer::advance(const History& h, uint64_t budget) {
  if (done()) return true;
  // Jumps over conversions that have left in whole steps: from 100 with step 4 and begin() at 110,
  // on to 112.
  if (next_ < h.begin()) next_ += (h.begin() - next_ + step_ - 1) / step_ * step_;
  const uint64_t left = next_ < b_ ? (b_ - next_ + step_ - 1) / step_ : 0;
  // Comparing first avoids multiplying a huge budget, such as the UINT64_MAX from measure().
  const uint64_t stop = left <= budget ? b_ : next_ + budget * step_;
  uint64_t i = next_;
  for (; i < stop; i += step_) {
    if (!h.stored(i)) continue;
    ++n_;
    const int16_t* row = h.row(i);
    for (int ch = 0; ch < kChannels; ++ch) {
      const double v = row[ch];
      sum_[ch] += v;
      squares_[ch] += v * v;
      Crossings& c = crossings_[ch];
      if (v < c.low) {
        c.state = -1;
      } else if (v > c.high) {
        // A signal that starts above the levels must first fall below them before a rise counts.
        if (c.state == -1) {
          if (c.rises++ == 0) c.first = i;
          c.last = i;
        }
        c.state = 1;
      }
    }
  }
  next_ = std::max(i, stop);
  return done();
}

Measurements Measurer::result() const {
  Measurements out{};
  for (int ch = 0; ch < kChannels; ++ch) {
    Measurement& m = out[ch];
    const Extent& e = extents_[ch];
    if (e.empty() || n_ == 0) continue;
    m.valid = true;
    m.mean = sum_[ch] / static_cast<double>(n_) * voltsPerCode_;
    m.rms = std::sqrt(squares_[ch] / static_cast<double>(n_)) * voltsPerCode_;
    m.min = e.min * voltsPerCode_;
    m.max = e.max * voltsPerCode_;
    // Five rises between 1000 and 5000 at 10 kHz span four periods: 4 * 10000 / 4000 = 10 Hz.
    const Crossings& c = crossings_[ch];
    // No frequency across a hole, from a flat line, or from under two rises.
    if (!hole_ && rateHz_ > 0 && e.max - e.min >= 8 && c.rises >= 2)
      m.frequency = static_cast<double>(c.rises - 1) * rateHz_ / static_cast<double>(c.last - c.first);
  }
  return out;
}

Measurements measure(const History& h, uint64_t a, uint64_t b, double rateHz, double voltsPerCode) {
  Measurer m;
  m.start(h, a, b, rateHz, voltsPerCode);
  m.advance(h, UINT64_MAX);
  return m.result();
}

}  // namespace kavrix::scope
