// How long a record or publish runs: --samples and --duration, checked on
// their text before CLI11 converts it (its own conversion wraps "-1" and
// 2^64 to 2^64 - 1 and takes "nan", "inf" and 1e300 as seconds).
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>

namespace kavrix::cli {

// The most conversions a recording may ask for, and its longest duration
// (a century), the bounds the Python package keeps too.
inline constexpr uint64_t kMaxSamples = uint64_t{1} << 63;
inline constexpr double kMaxDurationS = 100 * 365.25 * 86400;

// --samples: a whole decimal number from 1 to 2^63 (written back in
// decimal, so "010" is ten, not CLI11's octal eight).
CLI::Validator samples_check();
// --duration: a finite number of seconds above 0 and at most a century.
CLI::Validator duration_check();

}  // namespace kavrix::cli
