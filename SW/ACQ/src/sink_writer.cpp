#include "kavrix/acq/sink_writer.hpp"

#include <chrono>

#include "kavrix/acq/error.hpp"

namespace kavrix::acq {

SinkWriter::SinkWriter(std::unique_ptr<Sink> sink, std::vector<Stream*> streams, std::vector<BoardMeta> meta,
                       Wakeup& wakeup, std::function<void()> onFailure, const std::atomic<EndReason>* stopReason)
    : sink_(std::move(sink)),
      streams_(std::move(streams)),
      meta_(std::move(meta)),
      wakeup_(wakeup),
      onFailure_(std::move(onFailure)),
      stopReason_(stopReason),
      totals_(streams_.size()),
      rows_(std::make_unique<std::atomic<uint64_t>[]>(streams_.size())) {
  thread_ = start_quiet_thread([this] { run(); });
}

EndReason end_reason_of(const StreamEnd& end, EndReason stopReason) {
  if (end.boardLeft) return EndReason::BoardLeft;
  if (end.failed) return EndReason::SourceFailed;
  if (end.stopped) return stopReason;
  return EndReason::Finished;  // the planned span, the board's own count, a remote run's end
}

SinkWriter::~SinkWriter() { join(); }

void SinkWriter::join() {
  if (thread_.joinable()) thread_.join();
}

void SinkWriter::fail(const std::string& message) {
  if (!error_.empty()) return;
  error_ = message;
  if (onFailure_) onFailure_();
}

void SinkWriter::run() {
  using Clock = std::chrono::steady_clock;
  bool failed = false;
  try {
    sink_->begin(meta_);
  } catch (const std::exception& e) {
    failed = true;
    fail(e.what());
  }
  std::vector<bool> ended(streams_.size(), false);
  std::size_t left = streams_.size();
  auto lastFlush = Clock::now();
  while (left > 0) {
    const uint64_t seen = wakeup_.seq();
    bool any = false;
    for (std::size_t i = 0; i < streams_.size(); ++i) {
      if (ended[i]) continue;
      SampleRing& ring = streams_[i]->ring();
      // A bounded batch per stream, so one busy board cannot starve another.
      for (int n = 0; n < 64; ++n) {
        auto item = ring.front();
        if (!item) break;
        any = true;
        try {
          if (item->kind == SampleRing::Kind::Block) {
            if (!failed) sink_->block(i, streams_[i]->block(*item));
            if (!failed) {
              totals_[i].rows += item->count;
              rows_[i] = totals_[i].rows;
            }
          } else if (item->kind == SampleRing::Kind::Loss) {
            if (!failed) sink_->loss(i, {item->first, item->count, item->cause});
            totals_[i].lost[static_cast<int>(item->cause)] += item->count;
          }
        } catch (const std::exception& e) {
          failed = true;
          fail(e.what());
        }
        ring.pop();
        if (item->kind == SampleRing::Kind::End) {
          totals_[i].end = end_reason_of(ring.end(), stopReason_ ? stopReason_->load() : EndReason::Stopped);
          ended[i] = true;
          --left;
          break;
        }
      }
    }
    if (!failed && Clock::now() - lastFlush >= std::chrono::seconds(1)) {
      lastFlush = Clock::now();
      try {
        sink_->flush();
      } catch (const std::exception& e) {
        failed = true;
        fail(e.what());
      }
    }
    if (!any && left > 0) wakeup_.wait(seen, std::chrono::milliseconds(200));
  }
  if (failed) {
    // The file's own failure is its end, whatever its streams did meanwhile.
    const EndReason why = sink_->reader_closed() ? EndReason::OutputClosed : EndReason::WriteFailed;
    for (auto& t : totals_) t.end = why;
  }
  try {
    sink_->finish(totals_, !failed);
  } catch (const std::exception& e) {
    fail(e.what());
  }
  done_ = true;
  wakeup_.notify();
}

}  // namespace kavrix::acq
