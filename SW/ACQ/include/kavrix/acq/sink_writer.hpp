// One writer thread per output file: it takes blocks and holes from the
// rings of the streams it serves, in order, hands them to its sink and
// flushes the sink once a second.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kavrix/acq/sink.hpp"
#include "kavrix/acq/stream.hpp"

namespace kavrix::acq {

class SinkWriter {
 public:
  // `onFailure` runs on the writer thread once, when this file's recording
  // ends early: a write failed, or at a flush the free space was below the
  // reserve (free_space_reserve()). The owner then stops this writer's
  // streams; the writer keeps draining their rings without writing or
  // counting what follows, cuts the file back to what was wholly written
  // (Sink::cut_back), marks each board's end write_failed and closes it.
  SinkWriter(std::unique_ptr<Sink> sink, std::vector<Stream*> streams, std::vector<BoardMeta> meta,
             Wakeup& wakeup, std::function<void()> onFailure);
  ~SinkWriter();  // joins
  SinkWriter(const SinkWriter&) = delete;
  SinkWriter& operator=(const SinkWriter&) = delete;

  bool done() const { return done_.load(); }
  void join();
  // After join(): what was written per stream, the file's error if any,
  // and each stream's end.
  const std::vector<BoardTotals>& totals() const { return totals_; }
  const std::string& error() const { return error_; }
  std::string note(std::size_t board) const { return sink_->note(board); }
  // Rows written so far (any thread).
  uint64_t rows(std::size_t board) const { return rows_[board].load(); }

 private:
  void run();
  void fail(const std::string& message);
  // Ends this file's recording; `written`: a write failed (cut back).
  void end_file(const std::string& message, bool written);
  // The one line when the free space is below the reserve.
  std::optional<std::string> below_reserve(double secondsSinceFlush);

  std::unique_ptr<Sink> sink_;
  std::vector<Stream*> streams_;
  std::vector<BoardMeta> meta_;
  Wakeup& wakeup_;
  std::function<void()> onFailure_;
  std::vector<BoardTotals> totals_;
  std::unique_ptr<std::atomic<uint64_t>[]> rows_;
  std::string error_;
  bool failed_ = false;  // this file's recording has ended
  bool whole_ = true;    // and every write before that succeeded
  uint64_t rowsAtFlush_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace kavrix::acq
