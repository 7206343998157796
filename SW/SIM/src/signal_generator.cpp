#include "signal_generator.hpp"

#include <cmath>
#include <numbers>

namespace kavrix::sim {

int16_t volts_to_code(double volts, double fullScale) noexcept {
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
    case SignalKind::Triangle: return x < 0.25 ? 4.0 * x : x < 0.75 ? 2.0 - 4.0 * x : 4.0 * x - 4.0;
    case SignalKind::Sawtooth: return 2.0 * x - 1.0;
    default: return 0.0;
  }
}

uint32_t phase_of(double cycles) noexcept {
  const double frac = cycles - std::floor(cycles);
  return static_cast<uint32_t>(static_cast<uint64_t>(frac * 4294967296.0));
}

uint32_t xorshift(uint32_t& s) noexcept {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

void put_le16(uint8_t* p, int16_t v) noexcept {
  const auto u = static_cast<uint16_t>(v);
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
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
      uint32_t s = 0x2545F491u;
      for (auto& v : table_) {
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
    put_le16(out + k * stride, static_cast<int16_t>(std::lround(mean)));
    phase += step;
  }
}

}  // namespace kavrix::sim
