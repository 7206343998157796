// What a stream delivers: blocks of consecutive conversions, and a record
// for every hole between them.
#pragma once

#include <array>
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

// Conversions lost, whatever the cause.
inline uint64_t total_lost(const std::array<uint64_t, kLossCauses>& lost) {
  uint64_t sum = 0;
  for (uint64_t n : lost) sum += n;
  return sum;
}

inline std::string_view cause_name(LossCause c) {
  switch (c) {
    case LossCause::Fifo: return "fifo";
    case LossCause::Recorder: return "recorder";
    case LossCause::Transport: return "transport";
  }
  return "?";
}

// How a file's recording ended; every format stores it as `end_reason`.
enum class EndReason : uint8_t {
  Finished,      // the planned length, the board's own count, a remote run's end, a saved window
  Stopped,       // Ctrl-C, SIGTERM, SIGHUP, the caller's close()
  BoardLeft,     // unplugged, DFU
  SourceFailed,  // a FIFO or driver request failed; a remote run abandoned
  WriteFailed,   // a write to this file failed, or the free-space reserve was reached
  OutputClosed,  // standard output closed by its reader
};

inline std::string_view end_reason_name(EndReason r) {
  switch (r) {
    case EndReason::Finished: return "finished";
    case EndReason::Stopped: return "stopped";
    case EndReason::BoardLeft: return "board_left";
    case EndReason::SourceFailed: return "source_failed";
    case EndReason::WriteFailed: return "write_failed";
    case EndReason::OutputClosed: return "output_closed";
  }
  return "?";
}

}  // namespace kavrix::acq
