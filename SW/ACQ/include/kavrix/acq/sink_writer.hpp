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
#include "kavrix/acq/board_source.hpp"

namespace kavrix::acq {

// How a stream's part of a file ended, from the stream's own end and, for
// an end by request, `stopReason` (why the owner asked). A failed write to
// the file overrides this (write_failed, output_closed): the writer decides
// that, not the stream.
EndReason end_reason_of(const SourceEnd& end, EndReason stopReason);

class SinkWriter {
 public:
  // `onFailure` runs on the writer thread once, when this file's recording
  // ends early: a write failed, or at a flush the free space was below the
  // reserve (free_space_reserve()). The owner then stops this writer's
  // streams; the writer keeps draining their rings without writing or
  // counting what follows, cuts the file back to what was wholly written
  // (Sink::cut_back), marks each board's end write_failed (output_closed
  // when the reader of its pipe has gone) and closes it.
  // `stopReason`, when given, is read once a stream has ended by request:
  // why the owner asked (EndReason::Stopped when not given). It must
  // outlive the writer.
  SinkWriter(std::unique_ptr<Sink> sink, std::vector<BoardSource*> streams, std::vector<BoardMeta> meta,
             Wakeup& wakeup, std::function<void()> onFailure,
             const std::atomic<EndReason>* stopReason = nullptr);
  ~SinkWriter();  // joins
  SinkWriter(const SinkWriter&) = delete;
  SinkWriter& operator=(const SinkWriter&) = delete;

  bool done() const { return done_.load(); }
  void join();
  // After join(): what was written per stream with how its part of the
  // file ended (end_reason_of), the file's error if any.
  const std::vector<BoardTotals>& totals() const { return totals_; }
  const std::string& error() const { return error_; }
  std::string note(std::size_t board) const { return sink_->note(board); }
  // Rows written so far (any thread).
  uint64_t rows(std::size_t board) const { return rows_[board].load(); }

 private:
  void run();
  void fail(const std::string& message);
  // Ends this file's recording: after a failed write (the file is cut back
  // to what was flushed whole), or with the file whole (free space ran low).
  enum class FileState { WriteFailed, Whole };
  void end_file(const std::string& message, FileState state);
  // The one line when the free space is below the reserve.
  std::optional<std::string> below_reserve(double secondsSinceFlush);

  std::unique_ptr<Sink> sink_;
  std::vector<BoardSource*> streams_;
  std::vector<BoardMeta> meta_;
  Wakeup& wakeup_;
  std::function<void()> onFailure_;
  const std::atomic<EndReason>* stopReason_;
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
