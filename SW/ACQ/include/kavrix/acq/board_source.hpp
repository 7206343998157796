// Continuous sampling of one board: a reader thread drains the driver's
// FIFO run by run into a bounded ring, and marks every hole.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "KavrixIO.h"
#include "kavrix/acq/block.hpp"
#include "kavrix/acq/board.hpp"
#include "kavrix/acq/hotplug.hpp"
#include "kavrix/acq/quiet_thread.hpp"
#include "kavrix/acq/sample_ring.hpp"
#include "kavrix/acq/source.hpp"

namespace kavrix::acq {

// The reader's latency target by default: how long a conversion may wait
// in the driver's FIFO before the reader takes it.
inline constexpr std::chrono::microseconds kDefaultLatency{20000};
// The range a user may ask for.
inline constexpr std::chrono::microseconds kMinLatency{250};
inline constexpr std::chrono::microseconds kMaxLatency{1000000};

struct BoardSourceOptions {
  // Ring size in seconds at the configured rate (the consumer may lag this
  // long before conversions are lost as `recorder`); never less than four
  // latencies.
  double ringSeconds = 4.0;
  // The longest a conversion waits in the FIFO before the reader takes it:
  // the reader waits in the driver for that much of the rate's conversions
  // (at least one, at most half the FIFO), at most min(latency, 50 ms).
  std::chrono::microseconds latency = kDefaultLatency;
  // Ends the stream this many indexes after its first one; none: until
  // stopped or until the board stops by itself.
  std::optional<uint64_t> samples;
};

class BoardSource final : public Source {
 public:
  // Starts sampling on `board` with the configuration in force: stops a
  // run that may be going on, initialises the FIFO so that indexes start
  // afresh, starts the converter and the reader thread. `rateHz` is the
  // actual rate (0 when triggers pace the conversions). Throws Error.
  BoardSource(Board& board, double rateHz, double voltsPerCode, const BoardSourceOptions& options, Wakeup& wakeup);
  // Stops the converter and the reader.
  ~BoardSource();
  BoardSource(const BoardSource&) = delete;
  BoardSource& operator=(const BoardSource&) = delete;

  // Asks the reader to stop the converter, drain the FIFO and end. Any
  // thread; returns at once. A wait in progress ends by its time-out (at
  // most 50 ms).
  void request_stop() override;

  // Set when the driver cannot wait for conversions (it does not know the
  // waiting read): the reader polls instead, and this says so in one line.
  const std::optional<std::string>& polling_note() const { return pollingNote_; }

  const std::string& serial() const { return board_.serial(); }
  uint64_t first_index() const override { return first_; }
  int64_t start_ns() const override { return startNs_; }
  double volts_per_code() const { return voltsPerCode_; }
  SampleRing& ring() override { return *ring_; }
  const std::shared_ptr<SampleRing>& shared_ring() const override { return ring_; }
  SourceProgress progress() const override;

  // Wraps a ring item as a Block.
  Block block(const SampleRing::Item& item) const {
    return {board_.serial(), item.first, item.count, item.codes, voltsPerCode_, item.hostNs};
  }

 private:
  // Where one read goes: the ring's free room, or while the consumer lags,
  // scratch (those conversions are lost as `recorder`).
  struct Target {
    uint8_t* bytes;
    uint32_t size;
    bool toRing;
  };
  Target target(uint64_t expected, uint64_t end);
  // Places a read's run: the hole before it, then its conversions. False
  // when its indexes went back (another program initialised the FIFO).
  bool place(const Target& t, uint32_t got, uint64_t firstIndex, uint64_t& expected, uint64_t end);
  void run();
  bool wait_loop(uint64_t& expected, uint64_t end, SourceEnd& result);
  bool poll_loop(uint64_t& expected, uint64_t end, SourceEnd& result);
  // How far one pass over the driver's FIFO reads: a running converter keeps
  // making conversions, so until a run comes back short; a stopped one
  // until a read finds nothing at all.
  enum class ReadUntil { ShortRun, Empty };
  bool read_runs(uint64_t& expected, uint64_t end, ReadUntil until);
  bool stop_requested();
  void lose(uint64_t first, uint64_t count, LossCause cause);
  SourceEnd failure(const std::string& what);

  Board& board_;
  double voltsPerCode_;
  std::optional<uint64_t> samples_;
  Wakeup& wakeup_;
  std::shared_ptr<SampleRing> ring_;  // outlives the stream while spans of it are held
  std::vector<uint8_t> scratch_;  // where a read goes while the ring is full
  uint32_t chunk_ = 0;            // conversions per read, at most
  std::chrono::microseconds period_{100000};  // polling: the pause between drains
  uint32_t waitBytes_ = kBytesPerConversion;  // waiting: what the driver waits for
  uint32_t waitMs_ = 1;                        // waiting: its time-out
  std::optional<std::string> pollingNote_;
  static constexpr uint32_t kBytesPerConversion = 16;
  uint64_t first_ = 0;
  int64_t startNs_ = 0;

  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopRequested_ = false;
  std::atomic<bool> boardLeft_{false};

  std::atomic<uint64_t> accounted_{0}, delivered_{0};
  std::array<std::atomic<uint64_t>, kLossCauses> lost_{};
  std::atomic<uint32_t> fifoLevel_{0};
  uint32_t fifoCapacity_ = 0;

  std::unique_ptr<Subscription> hotplug_;
  std::thread reader_;
};

// CLOCK_REALTIME in ns.
int64_t realtime_ns();
// A ring's size in conversions for `seconds` at `rateHz` (triggers pace a
// rate of 0: sized as at 100 kSPS).
std::size_t ring_conversions(double rateHz, double seconds);


}  // namespace kavrix::acq
