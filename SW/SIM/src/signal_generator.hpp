// One input's signal, turned into converter codes. Periodic shapes and noise
// are precomputed as a table of codes for the selected range, so producing a
// conversion is a table lookup per input and sub-sample.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kavrix/sim/simulator.hpp"

namespace kavrix::sim {

// Volts to a 16-bit two's-complement code of a +/-fullScale range, saturating.
int16_t volts_to_code(double volts, double fullScale) noexcept;

class SignalGenerator {
 public:
  void configure(const Signal& signal, bool range10V) noexcept;
  const Signal& signal() const noexcept { return signal_; }

  // Writes the codes of n conversions, little-endian, at out + k * stride.
  // Conversion k is taken at t0 + k * dt seconds (board time) and averages
  // `ratio` sub-samples spaced `subDt` apart; `firstIndex` is the board's
  // number of conversion 0 (for the counter).
  void fill(uint8_t* out, std::size_t stride, std::size_t n, double t0, double dt, unsigned ratio,
            double subDt, uint64_t firstIndex) noexcept;
  // Advances the noise source past n conversions that were due but never
  // computed (dropped by a full FIFO), so later ones draw what they would have.
  void skip(std::size_t n, unsigned ratio) noexcept;

 private:
  friend void fill_conversions(std::span<SignalGenerator, 8> inputs, std::span<uint8_t> first,
                               std::span<uint8_t> second, double t0, double dt, unsigned ratio, double subDt,
                               uint64_t firstIndex) noexcept;

  static constexpr unsigned kTableBits = 12;
  static constexpr std::size_t kTableSize = std::size_t{1} << kTableBits;

  int16_t lookup(uint32_t phase) const noexcept { return table_[phase >> (32 - kTableBits)]; }

  Signal signal_{};
  int16_t constant_ = 0;
  bool tabled_ = false;  // periodic or noise: codes come from the table
  uint32_t noiseState_ = 0x9E3779B9u;
  std::array<int16_t, kTableSize> table_{};
};

// Whole conversions of eight inputs (16 bytes each, AN1 first) into `first`
// and then `second`, one stream across both (the FIFO's ring may wrap): the
// same bytes as each input's fill() into one buffer. Without oversampling
// most inputs hold one code for many conversions (a slow periodic signal
// moves to the next table entry every few dozen), so each such stretch is
// written as whole rows and only the fast inputs (counter, noise, fast
// periodic) are computed per conversion.
void fill_conversions(std::span<SignalGenerator, 8> inputs, std::span<uint8_t> first, std::span<uint8_t> second,
                      double t0, double dt, unsigned ratio, double subDt, uint64_t firstIndex) noexcept;

}  // namespace kavrix::sim
