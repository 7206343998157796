#include "acquisition.hpp"

#include <kavrix/acq/error.hpp>
#include <kavrix/acq/quiet_thread.hpp>
#include <kavrix/acq/settings.hpp>
#include <kavrix/acq/board_source.hpp>
#ifdef KAVRIX_HAVE_NATS
#include <kavrix/acq/nats.hpp>
#endif

#include <cmath>
#include <cstring>
#include <new>
#include <string>

namespace kavrix::scope {

namespace {
constexpr double kRemoteRingSeconds = 2;  // the remote reader waits for us, so this only smooths
}

void Acquisition::make_capture(double rateHz, double voltsPerCode, double historySeconds) {
  // The window checks the length against the memory first (memory_budget.hpp);
  // this is the last guard, for memory that went while it was made.
  const auto conversions = history_conversions(rateHz, historySeconds);
  try {
    if (conversions) capture_ = std::make_shared<Capture>(*conversions, 0, rateHz, voltsPerCode);
  } catch (const std::bad_alloc&) {
  }
  if (!capture_)
    throw acq::Error(acq::ErrorKind::BadSetting,
                     "not enough memory for a history of " + std::to_string(historySeconds) + " s");
}

Acquisition::Acquisition(acq::Board& board, double rateHz, double voltsPerCode, double historySeconds) {
  // The history first: making and clearing 100 s of it can take longer
  // than the stream's ring holds once the converter runs.
  make_capture(rateHz, voltsPerCode, historySeconds);
  acq::BoardSourceOptions options;
  // A view should feel like an instrument: a conversion reaches the trace
  // within a frame or so of being made.
  options.latency = std::chrono::milliseconds(10);
  stream_ = std::make_unique<acq::BoardSource>(board, rateHz, voltsPerCode, options, wakeup_);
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

#ifdef KAVRIX_HAVE_NATS
Acquisition::Acquisition(std::shared_ptr<acq::nats::Connection> connection, const acq::nats::RunInfo& run,
                         double historySeconds) {
  const acq::BoardMeta& meta = run.meta;
  if (!(meta.rateHz > 0))
    throw acq::Error(acq::ErrorKind::BadSetting,
                     "run " + run.run + " of " + run.serial + " is paced by triggers; the scope shows runs at a fixed rate");
  make_capture(meta.rateHz, meta.voltsPerCode, historySeconds);
  // A long run is taken up a history's length before its newest conversion:
  // replaying what would leave the history at once only delays the view.
  acq::nats::ReadOptions options;
  options.tailSeconds = historySeconds;
  auto remote = std::make_unique<acq::nats::RunFollower>(std::move(connection), run, std::move(options),
                                                          kRemoteRingSeconds, wakeup_);
  capture_->history.start_at(remote->first_index());
  capture_->startNs = remote->start_ns();
  capture_->serial = run.serial;
  capture_->rangeV = static_cast<int>(std::lround(meta.rangeV));
  capture_->oversampling = meta.oversampling;
  capture_->config = meta.config;
  capture_->driverVersion = meta.driverVersion;
  capture_->firmwareVersion = meta.firmwareVersion;
  capture_->channels = remote->channels();
  stream_ = std::move(remote);
  consumer_ = acq::start_quiet_thread([this] { consume(); });
}
#else
Acquisition::Acquisition(std::shared_ptr<acq::nats::Connection>, const acq::nats::RunInfo&, double) {
  throw acq::Error(acq::ErrorKind::BadSetting, "this kavrix-scope was built without NATS");
}
#endif

Acquisition::~Acquisition() {
  if (stream_) stream_->request_stop();
  if (consumer_.joinable()) consumer_.join();
  stream_.reset();
}

uint64_t Acquisition::lost() const {
  const auto p = stream_->progress();
  return acq::total_lost(p.lost);
}

std::string Acquisition::error() const {
  std::lock_guard lock(errorMutex_);
  return error_;
}

void Acquisition::consume() {
  acq::drain_to_end(*stream_, wakeup_, [this](const acq::SampleRing::Item& item) {
    if (item.kind == acq::SampleRing::Kind::End) {
      {
        std::lock_guard lock(errorMutex_);
        error_ = stream_->ring().end().error;
      }
      ended_ = true;
      return;
    }
    std::lock_guard lock(capture_->mutex);
    if (item.kind == acq::SampleRing::Kind::Block)
      capture_->history.append(item.first, item.codes);
    else
      capture_->history.lose(item.first, item.count, item.cause);
  });
}

}  // namespace kavrix::scope
