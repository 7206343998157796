// One run of a board: the acquisition library's stream, and a thread of ours
// that moves its blocks and holes into the capture's history. The stream's
// reader never waits for us; we wait only for the display's short look at
// the history (never for painting), and the stream's ring covers that.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <kavrix/acq/board.hpp>
#include <kavrix/acq/stream.hpp>

#include "history.hpp"

namespace kavrix::scope {

// What a run captured, shared by the acquisition thread (writer) and the
// display (reader). Lock `mutex` around every use of `history`.
struct Capture {
  Capture(std::size_t conversions, uint64_t first, double rate, double vpc)
      : history(conversions, first), rateHz(rate), voltsPerCode(vpc) {}
  std::mutex mutex;
  History history;
  const double rateHz;
  const double voltsPerCode;
  // What files say about the run; set before the capture is shared.
  std::string serial;
  int rangeV = 10;
  int oversampling = 1;
  std::array<uint8_t, 20> config{};
  std::string driverVersion, firmwareVersion;
  int64_t startNs = 0;  // CLOCK_REALTIME of the first index
};

class Acquisition {
 public:
  // Starts sampling `board` with its configuration in force (periodic mode)
  // and keeps the last `historySeconds` in a new capture. Throws acq::Error.
  Acquisition(acq::Board& board, double rateHz, double voltsPerCode, double historySeconds);
  // Stops the converter, drains what it made and joins.
  ~Acquisition();
  Acquisition(const Acquisition&) = delete;
  Acquisition& operator=(const Acquisition&) = delete;

  std::shared_ptr<Capture> capture() const { return capture_; }
  acq::StreamProgress progress() const { return stream_->progress(); }
  uint64_t lost() const;
  // The stream has ended by itself (the board left or failed); error() says why.
  bool ended() const { return ended_.load(); }
  std::string error() const;

 private:
  void consume();

  acq::Wakeup wakeup_;
  std::unique_ptr<acq::Stream> stream_;
  std::shared_ptr<Capture> capture_;
  std::atomic<bool> ended_{false};
  mutable std::mutex errorMutex_;
  std::string error_;
  std::thread consumer_;
};

}  // namespace kavrix::scope
