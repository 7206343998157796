// Recording boards to files: what the kavrix command's record and the
// Python package's Board.record share. The caller opens and configures the
// boards and opens the files first (so a busy board or "file exists" fails
// before sampling starts); a Recording then samples every board into its
// file until each stream ends, and tells what was written and lost.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavrix/acq/board.hpp"
#include "kavrix/acq/capture_plan.hpp"
#include "kavrix/acq/formats.hpp"
#include "kavrix/acq/sink_writer.hpp"
#include "kavrix/acq/board_source.hpp"

namespace kavrix::acq {

// One board's part in a recording: its capture, planned and sent.
struct RecordedBoard : CapturePlan {
  Board* board = nullptr;  // owned by the caller, open for the recording's life
};

// Plans `board`'s part from `current`, the configuration it holds now
// (plan_capture), and sends the count limit: the board then stops itself
// after the span (seconds are wall time in io mode, see RecordingOptions). Throws Error(BadSetting) for WAV in io mode
// and for an invalid oversampling select (the message then ends with
// `oversamplingHint`); Error(Device/BoardLeft) when the board fails.
RecordedBoard plan_board(Board& board, const ADCConfig& current, Format format, std::optional<double> seconds,
                         std::optional<uint64_t> samples, const std::string& oversamplingHint);

struct SinkOptions {
  bool overwrite = false;  // replace a regular file that exists (else refused: Error Output)
  bool raw = false;        // CSV of codes instead of volts
};
// The writer of `format` on `path` ("-": standard output, bin and CSV only).
std::unique_ptr<Sink> open_sink(Format format, const std::string& path, const SinkOptions& options);

struct RecordingOptions {
  std::vector<int> channels;  // stored columns, 0-based (0 = AN1)
  double ringSeconds = 4.0;   // how long a writer may lag before conversions are lost as recorder
  std::optional<double> wallSeconds;  // stop after this long (io mode's duration)
  std::chrono::microseconds latency = kDefaultLatency;  // the readers' latency target (board_source.hpp)
};

class Recording {
 public:
  // `sinks`: one for every board (HDF5), or one per board in `boards`'
  // order. Reads each board's version texts for the files' metadata.
  // Nothing samples before start(). Throws Error.
  Recording(std::vector<RecordedBoard> boards, std::vector<std::unique_ptr<Sink>> sinks, RecordingOptions options);
  // Stops the streams and waits for the writers.
  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // Starts one stream per board, then the writers. Throws Error (the
  // streams started so far are stopped again).
  void start();

  // The owner's loop: take seq(), check(), then wait(seq, ...) until done().
  // check() stops every stream once the wall time is up (the files then
  // say `finished`; a file whose recording ended early, SinkWriter, has
  // stopped its own boards already); request_stop() does so on the owner's
  // word, `why` being what the files say of an end by request (a signal,
  // the caller's close(): `stopped`). Only the first request counts. Both
  // return at once.
  uint64_t seq() { return wake_.seq(); }
  void check();
  void request_stop(EndReason why = EndReason::Stopped);
  bool stop_requested() const { return stopSent_; }
  // Waits until a file fails or `timeout` passes; never longer.
  void wait(uint64_t seen, std::chrono::milliseconds timeout) { wake_.wait(seen, timeout); }
  bool done() const;
  // Waits for the writers to finish their files.
  void join();

  std::size_t boards() const { return boards_.size(); }
  SourceProgress progress(std::size_t board) const { return streams_.at(board)->progress(); }
  uint64_t first_index(std::size_t board) const { return meta_.at(board).firstIndex; }

  // After join(): board `i`'s totals, its stream's end and its file's note;
  // the files' errors, in the order of the sinks.
  const BoardTotals& totals(std::size_t board) const;
  const SourceEnd& end(std::size_t board) const { return streams_.at(board)->ring().end(); }
  std::string note(std::size_t board) const;
  std::vector<std::string> errors() const;
  // After start(): one line for each board whose driver cannot wait for
  // conversions (it is polled instead), for the owner to show once.
  std::vector<std::string> polling_notes() const;

 private:
  std::vector<RecordedBoard> boards_;
  std::vector<std::unique_ptr<Sink>> sinks_;
  RecordingOptions options_;
  std::vector<BoardMeta> meta_;
  Wakeup wakeup_;  // the streams' and the writers'
  // The owner's: it polls anyway, and waking it on every block of every
  // board cost more than the progress line it serves.
  Wakeup wake_;
  std::vector<std::unique_ptr<BoardSource>> streams_;
  std::vector<std::unique_ptr<SinkWriter>> writers_;
  std::vector<std::pair<std::size_t, std::size_t>> where_;  // board -> writer, its slot there
  std::atomic<EndReason> stopReason_{EndReason::Stopped};  // read by the writers
  bool stopSent_ = false;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace kavrix::acq
