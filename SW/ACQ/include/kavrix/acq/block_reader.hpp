// A general consumer of a Source (a local board's stream, or a run followed
// over the network) as blocks: consecutive conversions, never across a
// hole, cut to at most `block` rows, converted to volts and reduced to the
// chosen channels on the way out of the ring. Codes of all eight channels
// are not copied: such a block is a view of the ring, whose room it holds
// until its RingHolds go. Python's streams are built on it; it keeps the
// drain contract (source.hpp) at finish().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kavrix/acq/board.hpp"
#include "kavrix/acq/source.hpp"
#include "kavrix/acq/board_source.hpp"

namespace kavrix::acq {

struct ReaderOptions {
  // Rows per block at most. None: as read, but reads that arrive within
  // kGather of each other join one block (at fast rates the reader makes
  // many small reads, and each block costs the interpreter a little).
  std::optional<uint64_t> block;
  bool volts = false;
  std::vector<int> channels;       // 0-based, in output order
  std::optional<uint64_t> samples; // the index span to cover; none: until stopped
  double ringSeconds = 4.0;
  // A local board's latency target (board_source.hpp); blocks also gather reads
  // no longer than it.
  std::chrono::microseconds latency = kDefaultLatency;
};

inline constexpr std::chrono::milliseconds kGather{50};

struct OutBlock {
  uint64_t first = 0;  // index of the first row
  uint64_t rows = 0;
  int64_t hostNs = 0;  // CLOCK_REALTIME of the read that brought the first row
  std::vector<Loss> lost;  // holes since the previous block
  uint64_t capacity = 0;        // rows the buffer holds
  // rows x channels, uninitialised beyond `rows`: volts when asked for, else codes.
  std::unique_ptr<double[]> volts;
  std::unique_ptr<int16_t[]> codes;
  // Or, for codes of all channels: rows x 8 in the ring, valid while `holds` live.
  const int16_t* view = nullptr;
  std::vector<RingHold> holds;
};

class BlockReader {
 public:
  // Starts sampling with the board's configuration in force. Throws
  // Error, or TooLarge (memory_bound.hpp) before the board is touched
  // when the ring or a block would not fit in memory.
  BlockReader(std::shared_ptr<Board> board, const ReaderOptions& options);
  // Drains a source made by `make` (which gets the wakeup its ring must
  // signal; it owns the span, so options.samples is not applied here).
  // `rateHz`, `voltsPerCode` and `serial` describe what it carries.
  // Throws TooLarge as above, or what `make` throws.
  using MakeSource = std::function<std::unique_ptr<Source>(Wakeup&)>;
  BlockReader(const MakeSource& make, double rateHz, double voltsPerCode, std::string serial,
              const ReaderOptions& options);
  ~BlockReader();  // finish()
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  enum class Step { Block, Empty, End };
  // Block: `out` holds the next block. Empty: nothing complete yet; wait on
  // wakeup() and call again. End: the stream is over; end() says how (the
  // holes after the last row come first, on a block of no rows). While
  // views hold the whole ring, the recorder holes the reader makes come out
  // at once on blocks of no rows (`first`: the index after them). Never
  // waits for the producer.
  Step poll(OutBlock& out);
  const SourceEnd& end() const { return end_; }

  Wakeup& wakeup() { return wakeup_; }
  // Asks the reader to stop sampling; the blocks it still had come out.
  void stop();
  // Stops sampling, drops what was not taken, ends the reader thread and
  // lets go of the board. Idempotent.
  void finish();
  bool finished() const { return finished_; }  // any thread

  double rate_hz() const { return rateHz_; }
  double volts_per_code() const { return voltsPerCode_; }
  uint64_t first_index() const { return source_ ? source_->first_index() : firstIndex_; }
  int64_t start_ns() const { return startNs_; }
  const std::string& serial() const { return serial_; }
  bool views() const { return views_; }
  // The ring's size, and conversions held by blocks not yet freed (also
  // after finish(): the ring lives as long as they do). Any thread.
  std::size_t ring_capacity() const { return ring_ ? ring_->capacity() : 0; }
  const ReaderOptions& options() const { return options_; }
  // A local board whose driver cannot wait for conversions: one line saying
  // it is polled (BoardSource::polling_note).
  const std::optional<std::string>& polling_note() const { return pollingNote_; }
  std::size_t ring_held() const { return ring_ ? ring_->held() : 0; }

 private:
  void start(const MakeSource& make);
  void take(const int16_t* codes, uint64_t rows, OutBlock& out);

  std::shared_ptr<Board> board_;
  ReaderOptions options_;
  std::string serial_;
  double rateHz_ = 0, voltsPerCode_ = 0;
  uint64_t firstIndex_ = 0;
  int64_t startNs_ = 0;
  bool allChannels_ = false;
  bool views_ = false;  // blocks are views of the ring
  Wakeup wakeup_;
  std::unique_ptr<Source> source_;
  std::shared_ptr<SampleRing> ring_;
  uint64_t gatherRows_ = 0;  // gather_'s worth of rows at the stream's rate
  std::chrono::steady_clock::duration gather_ = kGather;  // kGather, or the latency when shorter
  std::optional<std::string> pollingNote_;
  std::chrono::steady_clock::time_point pendingSince_;
  std::mutex mutex_;       // one consumer at a time
  uint64_t frontUsed_ = 0; // rows of the ring's front block already taken
  OutBlock pending_;       // the block being filled
  bool filling_ = false;
  bool ended_ = false;
  std::atomic<bool> finished_{false};  // read by the board's owner without the mutex
  SourceEnd end_;
};

}  // namespace kavrix::acq
