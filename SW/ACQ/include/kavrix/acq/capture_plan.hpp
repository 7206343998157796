// What one board's capture covers, planned from the configuration it holds:
// the rate, the scale, the span in indexes and the count limit the board
// itself keeps. What recording, publishing and Python's streams share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KavrixIO.h"
#include "kavrix/acq/sink.hpp"

namespace kavrix::acq {

class Board;

// The span a capture covers, in indexes: `seconds` at `rateHz` (rounded, at
// least one conversion) when the rate is fixed, else `samples`. A rate of 0
// (triggers pace the conversions) makes seconds wall time, no span; none:
// until stopped.
std::optional<uint64_t> capture_span(std::optional<double> seconds, std::optional<uint64_t> samples, double rateHz);

struct CapturePlan {
  double rateHz = 0;                // actual; 0 when triggers pace the conversions (io mode)
  double voltsPerCode = 0;
  int rangeV = 0;
  int oversampling = 0;
  std::optional<uint64_t> samples;  // capture_span(); none: until stopped
  // The configuration to send: the one planned from, its count limit set to
  // the span (0, none, for a span beyond 32 bits: the reader cuts there).
  ADCConfig config{};
};

// Plans the capture of board `serial` from `current`, the configuration it
// holds. Tells the board nothing. Throws Error(BadSetting) for an invalid
// oversampling select, the message ending with `oversamplingHint`.
CapturePlan plan_capture(const std::string& serial, const ADCConfig& current, std::optional<double> seconds,
                         std::optional<uint64_t> samples, std::string_view oversamplingHint);

// What files and runs say about `board`'s capture of `plan`, storing
// `channels` (0-based): all but the first index and the start time, which
// come with sampling. Reads the board's version texts (throws Error).
BoardMeta capture_meta(const Board& board, const CapturePlan& plan, std::vector<int> channels);

}  // namespace kavrix::acq
