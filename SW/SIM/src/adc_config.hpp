// The fields of the 20-byte configuration record that the board's firmware
// acts on. Multi-byte fields are little-endian.
#pragma once

#include <cstdint>

#include "kavrix/sim/simulator.hpp"

namespace kavrix::sim {

enum class SampleMode : uint8_t { IoTrigger = 0, Periodic = 1, IoTriggerPeriodic = 2, LevelTriggerPeriodic = 3 };

inline constexpr uint8_t kRunningBit = 0x80;  // trigger byte: the board samples
inline constexpr uint8_t kOsiInvalid = 7;     // the converter's invalid oversampling setting
inline constexpr double kMaxRateHz = 200000.0;  // without oversampling

struct AdcFields {
  uint8_t osiSelect;
  bool range10V;
  bool periodMs;
  SampleMode mode;
  bool compareLessEqual;
  uint8_t compareChannel;  // 0..7 = AN1..AN8
  uint16_t samplePeriod;
  uint16_t compareLevel;
  uint32_t sampleCount;    // 0: no limit
};

inline AdcFields decode_config(const ConfigBytes& c) noexcept {
  return AdcFields{
      static_cast<uint8_t>(c[0] & 7),
      (c[0] & 0x10) != 0,
      (c[0] & 0x20) != 0,
      static_cast<SampleMode>(c[1] & 3),
      (c[1] & 0x10) != 0,
      c[4],
      static_cast<uint16_t>(c[8] | c[9] << 8),
      static_cast<uint16_t>(c[10] | c[11] << 8),
      static_cast<uint32_t>(c[16]) | static_cast<uint32_t>(c[17]) << 8 |
          static_cast<uint32_t>(c[18]) << 16 | static_cast<uint32_t>(c[19]) << 24,
  };
}

// A new board: periodic, 1000 us (1 kSPS), +/-10 V, no oversampling, no
// count limit, level comparison off on AN1.
inline constexpr ConfigBytes kDefaultConfig{0x10, 0x01, 0, 0, 0, 0, 0, 0, 0xE8, 0x03,
                                            0,    0,    0, 0, 0, 0, 0, 0, 0,    0};

// The converter's cap for an oversampling setting (0 for the invalid one).
inline constexpr double max_rate_hz(uint8_t osiSelect) noexcept {
  return osiSelect >= kOsiInvalid ? 0.0 : kMaxRateHz / static_cast<double>(1u << osiSelect);
}

// The effective conversion rate of periodic sampling. A period of 0 asks for
// the converter's maximum.
inline double periodic_rate_hz(const AdcFields& f) noexcept {
  const double cap = max_rate_hz(f.osiSelect);
  if (f.samplePeriod == 0) return cap;
  const double periodUs = static_cast<double>(f.samplePeriod) * (f.periodMs ? 1000.0 : 1.0);
  const double rate = 1e6 / periodUs;
  return rate < cap ? rate : cap;
}

}  // namespace kavrix::sim
