// What a stream delivers: blocks of consecutive conversions, and a record
// for every hole between them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kavrix::acq {

inline constexpr int kChannels = 8;

// Consecutive conversions first..first+count-1, AN1..AN8 interleaved.
struct Block {
  std::string_view serial;
  uint64_t first;
  uint64_t count;
  std::span<const int16_t> codes;  // count * 8; valid until the block is released
  double voltsPerCode;
  int64_t hostNs;                  // CLOCK_REALTIME when the read returned
};

// fifo: the driver's FIFO was full; recorder: the ring between reader and
// consumer was full; transport: lost between a remote source and here.
enum class LossCause : uint8_t { Fifo = 0, Recorder = 1, Transport = 2 };
inline constexpr int kLossCauses = 3;

struct Loss {
  uint64_t first;
  uint64_t count;
  LossCause cause;
};

inline std::string_view cause_name(LossCause c) {
  switch (c) {
    case LossCause::Fifo: return "fifo";
    case LossCause::Recorder: return "recorder";
    case LossCause::Transport: return "transport";
  }
  return "?";
}

}  // namespace kavrix::acq
