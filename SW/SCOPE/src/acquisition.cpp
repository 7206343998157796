#include "acquisition.hpp"

#include <kavrix/acq/quiet_thread.hpp>
#include <kavrix/acq/settings.hpp>

#include <cstring>

namespace kavrix::scope {

Acquisition::Acquisition(acq::Board& board, double rateHz, double voltsPerCode, double historySeconds) {
  // The history first: making and clearing 100 s of it can take longer
  // than the stream's ring holds once the converter runs.
  const auto conversions = static_cast<std::size_t>(std::max(1.0, rateHz * historySeconds));
  capture_ = std::make_shared<Capture>(conversions, 0, rateHz, voltsPerCode);
  acq::StreamOptions options;
  stream_ = std::make_unique<acq::Stream>(board, rateHz, voltsPerCode, options, wakeup_);
  capture_->history.start_at(stream_->first_index());
  capture_->startNs = stream_->start_ns();
  capture_->serial = board.serial();
  const ADCConfig config = board.config();
  const acq::Described d = acq::describe(config);
  capture_->rangeV = d.rangeV;
  capture_->oversampling = d.oversampling;
  static_assert(sizeof(config) == 20);
  std::memcpy(capture_->config.data(), &config, sizeof(config));
  capture_->driverVersion = board.version(1);
  capture_->firmwareVersion = board.version(2);
  consumer_ = acq::start_quiet_thread([this] { consume(); });
}

Acquisition::~Acquisition() {
  stream_->request_stop();
  if (consumer_.joinable()) consumer_.join();
  stream_.reset();
}

uint64_t Acquisition::lost() const {
  const auto p = stream_->progress();
  return p.lost[0] + p.lost[1] + p.lost[2];
}

std::string Acquisition::error() const {
  std::lock_guard lock(errorMutex_);
  return error_;
}

void Acquisition::consume() {
  acq::SampleRing& ring = stream_->ring();
  for (;;) {
    const uint64_t seen = wakeup_.seq();
    while (auto item = ring.front()) {
      if (item->kind == acq::SampleRing::Kind::End) {
        {
          std::lock_guard lock(errorMutex_);
          error_ = ring.end().error;
        }
        ended_ = true;
        ring.pop();
        return;
      }
      {
        std::lock_guard lock(capture_->mutex);
        if (item->kind == acq::SampleRing::Kind::Block)
          capture_->history.append(item->first, item->codes);
        else
          capture_->history.lose(item->first, item->count, item->cause);
      }
      ring.pop();
    }
    wakeup_.wait(seen, std::chrono::milliseconds(100));
  }
}

}  // namespace kavrix::scope
