// One run of a board: a source of the acquisition library (a local board's
// stream, or a run followed over the network), and a thread of ours that
// moves its blocks and holes into the capture's history. The source's reader
// never waits for us; we wait only for the display's short look at the
// history (never for painting), and the source's ring covers that.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <kavrix/acq/board.hpp>
#include <kavrix/acq/sink.hpp>
#include <kavrix/acq/source.hpp>

#include "history.hpp"

namespace kavrix::acq::nats {
class Connection;
struct RunInfo;
}  // namespace kavrix::acq::nats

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
  // The columns the source carries (0 = AN1); the others hold 0.
  std::vector<int> channels{0, 1, 2, 3, 4, 5, 6, 7};
};

class Acquisition {
 public:
  // Starts sampling `board` with its configuration in force (periodic mode)
  // and keeps the last `historySeconds` in a new capture. Throws acq::Error.
  Acquisition(acq::Board& board, double rateHz, double voltsPerCode, double historySeconds);
  // Follows `run` of a remote board live while it is being published, from
  // its first conversion, or for a run longer than the history from
  // `historySeconds` before its newest (what lies before is skipped, not
  // lost). The capture describes the run as its publisher did. Asks the
  // stream once for the start (blocks up to the connection's timeouts).
  // Throws acq::Error (BadSetting for a run paced by triggers, which has no
  // time axis to draw on). Only in builds with NATS (else Error BadSetting).
  Acquisition(std::shared_ptr<acq::nats::Connection> connection, const acq::nats::RunInfo& run,
              double historySeconds);
  // Stops the source (a local converter, or the following), drains what it
  // made and joins.
  ~Acquisition();
  Acquisition(const Acquisition&) = delete;
  Acquisition& operator=(const Acquisition&) = delete;

  std::shared_ptr<Capture> capture() const { return capture_; }
  acq::SourceProgress progress() const { return stream_->progress(); }
  uint64_t lost() const;
  // The source has ended by itself (the board left or failed, or the remote
  // run reached its end); error() says why, empty at a proper end.
  bool ended() const { return ended_.load(); }
  std::string error() const;

 private:
  void make_capture(double rateHz, double voltsPerCode, double historySeconds);
  void consume();

  acq::Wakeup wakeup_;
  std::unique_ptr<acq::Source> stream_;
  std::shared_ptr<Capture> capture_;
  std::atomic<bool> ended_{false};
  mutable std::mutex errorMutex_;
  std::string error_;
  std::thread consumer_;
};

}  // namespace kavrix::scope
