/*
 * Drains the rings of one or more streams on a thread of its own and writes their blocks and
 * losses to a single sink. run() opens the sink, takes a batch from each ring in turn, flushes
 * about once a second with a look at the free disk space, and finishes the file when every stream
 * has ended. A failure ends the file but not the loop: the rings are still emptied, so their
 * producers do not block on a full queue.
 */
#include "kavrix/acq/sink_writer.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>

#include "kavrix/acq/error.hpp"

namespace kavrix::acq {

SinkWriter::SinkWriter(std::unique_ptr<Sink> sink, std::vector<BoardSource*> streams, std::vector<BoardMeta> meta,
                       Wakeup& wakeup, std::function<void()> onFailure, const std::atomic<EndReason>* stopReason)
    : sink_(std::move(sink)),
      streams_(std::move(streams)),
      meta_(std::move(meta)),
      wakeup_(wakeup),
      onFailure_(std::move(onFailure)),
      stopReason_(stopReason),
      totals_(streams_.size()),
      rows_(std::make_unique<std::atomic<uint64_t>[]>(streams_.size())) {
  // The thread starts last, once the members are set, because run() uses them at once.
  thread_ = start_quiet_thread([this] { run(); });
}

// The order decides: a stream whose board left reports failed as well, so boardLeft has to be
// tested first.
EndReason end_reason_of(const SourceEnd& end, EndReason stopReason) {
  if (end.boardLeft) return EndReason::BoardLeft;
  if (end.failed) return EndReason::SourceFailed;
  if (end.stopped) return stopReason;
  return EndReason::Finished;  // the planned span, the board's own count, a remote run's end
}

SinkWriter::~SinkWriter() { join(); }

void SinkWriter::join() {
  if (thread_.joinable()) thread_.join();
}

// The callback runs for the first message only, on the thread that failed; later messages are just
// appended to the text.
void SinkWriter::fail(const std::string& message) {
  if (!error_.empty()) {
    // What closing the file after a failure adds, on the same line.
    if (error_.find(message) == std::string::npos) error_ += "; " + message;
    return;
  }
  error_ = message;
  if (onFailure_) onFailure_();
}

void SinkWriter::end_file(const std::string& message, FileState state) {
  // This file's recording ends here: what follows in the rings is neither
  // written nor counted.
  failed_ = true;
  whole_ = state == FileState::Whole;
  // cut_back() corrects the totals to the rows the sink really kept, so it must run before they
  // are copied to rows_ below.
  if (state == FileState::WriteFailed) sink_->cut_back(totals_);
  const EndReason why = sink_->reader_closed() ? EndReason::OutputClosed : EndReason::WriteFailed;
  for (std::size_t i = 0; i < totals_.size(); ++i) {
    totals_[i].end = why;
    rows_[i] = totals_[i].rows;
  }
  fail(message);
}

std::optional<std::string> SinkWriter::below_reserve(double seconds) {
  const auto fp = sink_->footprint();
  if (!fp) return std::nullopt;
  uint64_t rows = 0;
  double nominal = 0;
  for (std::size_t i = 0; i < totals_.size(); ++i) {
    rows += totals_[i].rows;
    nominal += meta_[i].rateHz;
  }
  // Rows per second since the last check. The larger of this and the nominal rate sizes the
  // reserve.
  const double measured = seconds > 0 ? static_cast<double>(rows - rowsAtFlush_) / seconds : 0;
  rowsAtFlush_ = rows;
  struct statvfs vfs{};
  if (::statvfs(fp->path.c_str(), &vfs) != 0) return std::nullopt;  // the next write tells
  const uint64_t reserve = free_space_reserve(std::max(nominal, measured), fp->bytesPerRow);
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize.
  const uint64_t avail = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  if (avail >= reserve) return std::nullopt;
  return "the disk of " + fp->path + " has " + std::to_string(avail >> 10) + " KiB free, below the reserve of " +
         std::to_string(reserve >> 10) + " KiB (2 s of data + 1 MiB): its recording ended there; free some space";
}

void SinkWriter::run() {
  using Clock = std::chrono::steady_clock;
  try {
    sink_->begin(meta_);
  } catch (const std::exception& e) {
    // The loop below still runs after this, to drain the rings until the streams end.
    end_file(e.what(), FileState::WriteFailed);
  }
  std::vector<bool> ended(streams_.size(), false);
  std::size_t left = streams_.size();
  auto lastFlush = Clock::now();
  while (left > 0) {
    // Taken before the rings are looked at, so that a push during the pass makes the wait at the
    // bottom return at once.
    const uint64_t seen = wakeup_.seq();
    bool any = false;
    for (std::size_t i = 0; i < streams_.size(); ++i) {
      if (ended[i]) continue;
      SampleRing& ring = streams_[i]->ring();
      // A bounded batch per stream, so one busy board cannot starve another.
      const Taken taken = take_items(ring, 64, [&](const SampleRing::Item& item) {
        if (item.kind == SampleRing::Kind::End) {
          // The file's own early end, once decided, stands.
          if (!failed_)
            totals_[i].end = end_reason_of(ring.end(), stopReason_ ? stopReason_->load() : EndReason::Stopped);
          return;
        }
        if (failed_) return;  // drained, neither written nor counted
        try {
          if (item.kind == SampleRing::Kind::Block) {
            sink_->block(i, streams_[i]->block(item));
            // Counted only after the sink has taken the block; if it throws, cut_back() settles
            // how many rows got in.
            totals_[i].rows += item.count;
            rows_[i] = totals_[i].rows;
          } else {
            sink_->loss(i, {item.first, item.count, item.cause});
            totals_[i].lost[static_cast<int>(item.cause)] += item.count;
          }
        } catch (const std::exception& e) {
          end_file(e.what(), FileState::WriteFailed);
        }
      });
      any |= taken.items > 0;
      if (taken.ended) {
        ended[i] = true;
        --left;
      }
    }
    const auto now = Clock::now();
    if (!failed_ && now - lastFlush >= std::chrono::seconds(1)) {
      const double seconds = std::chrono::duration<double>(now - lastFlush).count();
      lastFlush = now;
      try {
        sink_->flush();
        // The flush has just succeeded, so a file ended for lack of space is still whole.
        if (auto line = below_reserve(seconds)) end_file(*line, FileState::Whole);
      } catch (const std::exception& e) {
        end_file(e.what(), FileState::WriteFailed);
      }
    }
    // After a pass that took items the loop goes round again, since a batch limit may have left
    // more. The timeout keeps the flush running when no stream sends anything.
    if (!any && left > 0) wakeup_.wait(seen, std::chrono::milliseconds(200));
  }
  // The last rows go out as every flush does, so that a write failing now
  // is cut back like any other before the file is closed.
  if (!failed_) {
    try {
      sink_->flush();
    } catch (const std::exception& e) {
      end_file(e.what(), FileState::WriteFailed);
    }
  }
  try {
    // Runs after a failure too, so that the sink can close its file. An error here is only
    // reported, and the totals stay as they are.
    sink_->finish(totals_, whole_ ? FileEnd::Complete : FileEnd::Incomplete);
  } catch (const std::exception& e) {
    fail(e.what());
  }
  // Set before the notify, so that whoever it wakes already sees the writer as done.
  done_ = true;
  wakeup_.notify();
}

uint64_t free_space_reserve(double rowsPerSecond, double bytesPerRow) {
  // At 200000 rows/s of 16 bytes this is 6400000 bytes, plus 1048576, or 7448576 in all. The cap
  // of 1e15 keeps the conversion to an integer in range.
  const double data = 2.0 * std::max(0.0, rowsPerSecond) * std::max(0.0, bytesPerRow);
  return (uint64_t{1} << 20) + static_cast<uint64_t>(std::min(data, 1e15));
}

}  // namespace kavrix::acq
