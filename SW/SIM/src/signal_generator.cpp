/*
 * Turns signal descriptions into 16-bit codes, by table wherever the value varies with time or
 * chance. configure() computes either a constant or a table of codes; fill() then walks the table
 * with a 32-bit phase whose full range is one period, or picks entries at random for noise.
 * fill_conversions() interleaves eight generators into 16-byte rows, writing inputs that hold
 * their code as whole rows and the rest one by one. Only the noise state carries over between
 * calls; periodic and counter inputs are placed by the time and index passed in.
 */
#include "signal_generator.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>

namespace kavrix::sim {

int16_t volts_to_code(double volts, double fullScale) noexcept {
  // For a full scale of 5, 2.5 V gives 16384, while 5 V gives 32768, one above the largest code,
  // and is held at 32767.
  const double code = std::nearbyint(volts / fullScale * 32768.0);
  if (!(code > -32768.0)) return -32768;  // also NaN
  if (code > 32767.0) return 32767;
  return static_cast<int16_t>(code);
}

namespace {

// One period of each shape, x in [0, 1), value in [-1, 1].
double shape(SignalKind kind, double x) noexcept {
  switch (kind) {
    case SignalKind::Sine: return std::sin(2.0 * std::numbers::pi * x);
    case SignalKind::Square: return x < 0.5 ? 1.0 : -1.0;
    // Starts at 0 and rises to 1 at x = 0.25, falls through 0 at 0.5 to -1 at 0.75, then climbs
    // back to 0.
    case SignalKind::Triangle: return x < 0.25 ? 4.0 * x : x < 0.75 ? 2.0 - 4.0 * x : 4.0 * x - 4.0;
    case SignalKind::Sawtooth: return 2.0 * x - 1.0;
    default: return 0.0;
  }
}

// Keeps only the fraction of a cycle, scaled to 32 bits: 1.25 cycles gives 0x40000000. A negative
// count wraps upwards, so -0.25 becomes 0.75. For a tiny negative count the fraction can round to
// 1.0; going through 64 bits makes that 2^32, which truncates to phase 0.
uint32_t phase_of(double cycles) noexcept {
  const double frac = cycles - std::floor(cycles);
  return static_cast<uint32_t>(static_cast<uint64_t>(frac * 4294967296.0));
}

// The state must not be zero, since zero would yield zero for ever; a nonzero state never becomes
// zero.
uint32_t xorshift(uint32_t& s) noexcept {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

void put_le16(uint8_t* p, int16_t v) noexcept {
  const auto u = static_cast<uint16_t>(v);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &u, 2);  // one store, not two
  } else {
    p[0] = static_cast<uint8_t>(u);
    p[1] = static_cast<uint8_t>(u >> 8);
  }
}

}  // namespace

void SignalGenerator::configure(const Signal& signal, bool range10V) noexcept {
  signal_ = signal;
  const double fullScale = range10V ? 10.0 : 5.0;
  tabled_ = false;
  switch (signal.kind) {
    case SignalKind::Dc: constant_ = volts_to_code(signal.offset, fullScale); break;
    case SignalKind::Code: constant_ = static_cast<int16_t>(signal.code); break;
    case SignalKind::Counter: break;
    case SignalKind::Noise: {
      // A fixed local seed gives equal settings equal tables. noiseState_, which picks the entries
      // later, is left alone here, so reconfiguring does not restart the draws.
      uint32_t s = 0x2545F491u;
      for (auto& v : table_) {
        // Maps a draw of 0 to 2^32 - 1 linearly onto -1 to 1.
        const double u = static_cast<double>(xorshift(s)) / 4294967295.0 * 2.0 - 1.0;
        v = volts_to_code(signal.offset + signal.amplitude * u, fullScale);
      }
      tabled_ = true;
      break;
    }
    default:
      for (std::size_t i = 0; i < kTableSize; ++i) {
        const double x = static_cast<double>(i) / static_cast<double>(kTableSize);
        table_[i] = volts_to_code(signal.offset + signal.amplitude * shape(signal.kind, x), fullScale);
      }
      tabled_ = true;
      break;
  }
}

void SignalGenerator::fill(uint8_t* out, std::size_t stride, std::size_t n, double t0, double dt,
                           unsigned ratio, double subDt, uint64_t firstIndex) noexcept {
  if (signal_.kind == SignalKind::Counter) {
    // Only the low 16 bits are kept, so the code after 32767 is -32768 and the count repeats every
    // 65536 conversions.
    for (std::size_t k = 0; k < n; ++k) put_le16(out + k * stride, static_cast<int16_t>(firstIndex + k));
    return;
  }
  if (!tabled_) {
    for (std::size_t k = 0; k < n; ++k) put_le16(out + k * stride, constant_);
    return;
  }
  if (ratio == 0) ratio = 1;
  const bool noise = signal_.kind == SignalKind::Noise;
  const double f = signal_.frequency;
  uint32_t phase = noise ? 0 : phase_of(t0 * f);
  // Whole cycles within a step drop out, which leaves the table position unchanged; the unsigned
  // additions below wrap at the end of a period by themselves.
  const uint32_t step = noise ? 0 : phase_of(dt * f);
  const uint32_t subStep = noise ? 0 : phase_of(subDt * f);
  if (ratio == 1) {  // the common case: one lookup per conversion
    for (std::size_t k = 0; k < n; ++k, phase += step)
      put_le16(out + k * stride, noise ? table_[xorshift(noiseState_) >> (32 - kTableBits)] : lookup(phase));
    return;
  }
  for (std::size_t k = 0; k < n; ++k) {
    int32_t sum = 0;
    uint32_t p = phase;
    for (unsigned r = 0; r < ratio; ++r) {
      sum += noise ? table_[xorshift(noiseState_) >> (32 - kTableBits)] : lookup(p);
      p += subStep;
    }
    const double mean = static_cast<double>(sum) / static_cast<double>(ratio);
    // Halves round away from zero: codes 3 and 4 average 3.5 and give 4.
    put_le16(out + k * stride, static_cast<int16_t>(std::lround(mean)));
    phase += step;
  }
}

void SignalGenerator::skip(std::size_t n, unsigned ratio) noexcept {
  if (!tabled_ || signal_.kind != SignalKind::Noise) return;
  // One draw per sub-sample, as in fill(): 100 conversions at ratio 4 advance the state 400 times.
  // The two must stay in step.
  const uint64_t draws = static_cast<uint64_t>(n) * std::max(ratio, 1u);
  for (uint64_t i = 0; i < draws; ++i) xorshift(noiseState_);
}

void fill_conversions(std::span<SignalGenerator, 8> inputs, std::span<uint8_t> first, std::span<uint8_t> second,
                      double t0, double dt, unsigned ratio, double subDt, uint64_t firstIndex) noexcept {
  constexpr std::size_t kRow = 16;
  constexpr unsigned kIndexShift = 32 - SignalGenerator::kTableBits;
  // A periodic input whose table entry lasts fewer conversions than this is
  // looked up per conversion: splitting rows that often would cost more.
  constexpr uint32_t kSlowStep = (uint32_t{1} << kIndexShift) / 8;
  const std::size_t n1 = first.size() / kRow, n2 = second.size() / kRow;
  if (ratio > 1) {  // oversampling (half the converter's pace or less): input by input
    for (std::size_t c = 0; c < inputs.size(); ++c) {
      inputs[c].fill(first.data() + 2 * c, kRow, n1, t0, dt, ratio, subDt, firstIndex);
      // The second span continues the stream, so its time and index start n1 conversions later.
      inputs[c].fill(second.data() + 2 * c, kRow, n2, t0 + static_cast<double>(n1) * dt, dt, ratio, subDt,
                     firstIndex + n1);
    }
    return;
  }
  enum class Lane : uint8_t { Fixed, Slow, Fast, Counter, Noise };
  std::array<Lane, 8> lane{};
  std::array<uint32_t, 8> phase{}, step{};
  std::array<uint8_t, kRow> row{};  // the codes of the current stretch, little-endian
  for (std::size_t c = 0; c < inputs.size(); ++c) {
    const SignalGenerator& g = inputs[c];
    if (g.signal_.kind == SignalKind::Counter) {
      lane[c] = Lane::Counter;
    } else if (!g.tabled_) {
      lane[c] = Lane::Fixed;
      put_le16(row.data() + 2 * c, g.constant_);
    } else if (g.signal_.kind == SignalKind::Noise) {
      lane[c] = Lane::Noise;
    } else {
      phase[c] = phase_of(t0 * g.signal_.frequency);
      step[c] = phase_of(dt * g.signal_.frequency);
      lane[c] = step[c] <= kSlowStep ? Lane::Slow : Lane::Fast;
    }
  }
  uint64_t index = firstIndex;
  for (const std::span<uint8_t> part : {first, second}) {
    uint8_t* out = part.data();
    const std::size_t n = part.size() / kRow;
    // Rows first: every input that holds its code over a stretch.
    for (std::size_t k = 0; k < n;) {
      std::size_t len = n - k;
      for (std::size_t c = 0; c < inputs.size(); ++c) {
        if (lane[c] != Lane::Slow) continue;
        put_le16(row.data() + 2 * c, inputs[c].lookup(phase[c]));
        // A step of zero never leaves its entry, so it sets no limit and must not reach the
        // division below.
        if (step[c] == 0) continue;
        // Conversions until the phase reaches the next table entry.
        const uint64_t left = ((uint64_t{phase[c] >> kIndexShift} + 1) << kIndexShift) - phase[c];
        // Rounded up, because the conversion at the current phase counts too. With 524288 left and
        // a step of 100000, conversions 0 to 5 stay in the entry, so the length is 6. The shortest
        // stretch among the slow inputs wins.
        len = std::min<std::size_t>(len, static_cast<std::size_t>((left + step[c] - 1) / step[c]));
      }
      // Rows carry no valid codes for the counter, noise and fast inputs, so those must be written
      // afterwards, over these bytes.
      for (std::size_t j = 0; j < len; ++j) std::memcpy(out + (k + j) * kRow, row.data(), kRow);
      for (std::size_t c = 0; c < inputs.size(); ++c)
        if (lane[c] == Lane::Slow) phase[c] += static_cast<uint32_t>(len * uint64_t{step[c]});
      k += len;
    }
    // Then the inputs that change with every conversion.
    for (std::size_t c = 0; c < inputs.size(); ++c) {
      SignalGenerator& g = inputs[c];
      uint8_t* p = out + 2 * c;
      switch (lane[c]) {
        case Lane::Counter:
          for (std::size_t k = 0; k < n; ++k) put_le16(p + k * kRow, static_cast<int16_t>(index + k));
          break;
        case Lane::Noise: {
          // The state in a local: the byte stores could alias a member, which
          // would put a store and a reload in the chain of every draw.
          uint32_t state = g.noiseState_;
          for (std::size_t k = 0; k < n; ++k) put_le16(p + k * kRow, g.table_[xorshift(state) >> kIndexShift]);
          g.noiseState_ = state;
          break;
        }
        case Lane::Fast:
          for (std::size_t k = 0; k < n; ++k, phase[c] += step[c]) put_le16(p + k * kRow, g.lookup(phase[c]));
          break;
        default: break;
      }
    }
    // Index, phases and noise states all carry on into the second span.
    index += n;
  }
}

}  // namespace kavrix::sim
