#include "kavrix/acq/stream.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>

#include "kavrix/acq/error.hpp"

namespace kavrix::acq {

namespace {
constexpr uint32_t kBytesPerConversion = 16;
constexpr uint32_t kMaxChunk = 65536;  // conversions per read: 1 MiB
constexpr std::chrono::milliseconds kMaxPeriod{100};
}  // namespace

int64_t realtime_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::size_t ring_conversions(double rateHz, double seconds) {
  const double n = rateHz > 0 ? rateHz * seconds : 100000.0 * seconds;
  return static_cast<std::size_t>(std::clamp(n, 16.0, 1e9));
}

Stream::Stream(Board& board, double rateHz, double voltsPerCode, const StreamOptions& options, Wakeup& wakeup)
    : board_(board),
      voltsPerCode_(voltsPerCode),
      samples_(options.samples),
      wakeup_(wakeup),
      ring_(std::make_shared<SampleRing>(ring_conversions(rateHz, options.ringSeconds), wakeup)) {
  const uint8_t index = board_.index();
  Kavrix_ADCStop(index);  // a run left going by an earlier program
  if (!Kavrix_InitFIFO(index)) board_.fail("initialising the FIFO");
  KavrixFIFOStatus status{};
  if (!Kavrix_GetFIFOStatus(index, &status)) board_.fail("reading the FIFO status");
  first_ = status.Produced;
  fifoCapacity_ = status.CapacityBytes;
  const uint32_t fifoConversions = std::max<uint32_t>(status.CapacityBytes / kBytesPerConversion, 1);
  chunk_ = std::min(fifoConversions, kMaxChunk);
  scratch_.resize(static_cast<std::size_t>(chunk_) * kBytesPerConversion);
  if (rateHz > 0) {
    // Half the FIFO's time, so a full period never overflows it.
    const auto half = std::chrono::microseconds(static_cast<int64_t>(fifoConversions / 2.0 / rateHz * 1e6));
    period_ = std::clamp<std::chrono::microseconds>(half, std::chrono::microseconds(500), kMaxPeriod);
  }
  hotplug_ = std::make_unique<Subscription>([this, index](const HotplugEvent& e) {
    if (!e.arrived && e.index == index) {
      boardLeft_ = true;
      cv_.notify_all();
    }
  });
  startNs_ = realtime_ns();
  if (!Kavrix_ADCStart(index)) board_.fail("starting the converter");
  reader_ = start_quiet_thread([this] { run(); });
}

Stream::~Stream() {
  request_stop();
  if (reader_.joinable()) reader_.join();
  hotplug_.reset();
}

void Stream::request_stop() {
  {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
  }
  cv_.notify_all();
}

StreamProgress Stream::progress() const {
  StreamProgress p;
  p.accounted = accounted_.load();
  p.delivered = delivered_.load();
  for (int i = 0; i < kLossCauses; ++i) p.lost[i] = lost_[i].load();
  p.fifoFill = fifoCapacity_ ? static_cast<double>(fifoLevel_.load()) / fifoCapacity_ : 0;
  return p;
}

void Stream::lose(uint64_t first, uint64_t count, LossCause cause) {
  if (count == 0) return;
  ring_->push_loss({first, count, cause});
  lost_[static_cast<int>(cause)] += count;
}

StreamEnd Stream::failure(const std::string& what) {
  StreamEnd end;
  end.failed = true;
  try {
    board_.fail(what);
  } catch (const Error& e) {
    end.boardLeft = e.kind() == ErrorKind::BoardLeft || boardLeft_;
    end.error = end.boardLeft ? "board " + board_.serial() +
                                    ": the board left during the recording; what was read before is kept"
                              : e.what();
  }
  return end;
}

// Reads runs until `until` or `end` is reached. False when a read failed.
bool Stream::read_runs(uint64_t& expected, uint64_t end, ReadUntil until) {
  const uint8_t index = board_.index();
  while (expected < end) {
    const uint64_t want = std::min<uint64_t>(chunk_, end - expected);
    std::span<int16_t> room = ring_->writable(static_cast<std::size_t>(want));
    const bool toRing = !room.empty();
    uint8_t* dst = toRing ? reinterpret_cast<uint8_t*>(room.data()) : scratch_.data();
    const uint32_t size = static_cast<uint32_t>((toRing ? room.size() / kChannels : want) * kBytesPerConversion);
    uint32_t got = 0;
    uint64_t firstIndex = 0;
    if (!Kavrix_ReadFIFORun(index, dst, size, &got, &firstIndex)) return false;
    const int64_t hostNs = realtime_ns();
    if (firstIndex < expected) {
      // Indexes restart only after an initialise: another program reset the FIFO.
      return false;
    }
    if (firstIndex > expected) {
      const uint64_t gapEnd = std::min(firstIndex, end);
      lose(expected, gapEnd - expected, LossCause::Fifo);
      expected = gapEnd;
      if (expected >= end) break;
    }
    uint64_t n = got / kBytesPerConversion;
    if (n == 0) break;
    n = std::min(n, end - expected);
    if (toRing) {
      ring_->push_block(expected, n, hostNs);
      delivered_ += n;
    } else {
      lose(expected, n, LossCause::Recorder);
    }
    expected += n;
    accounted_ = expected - first_;
    // A short run means the FIFO was empty (or a hole came next, which the
    // status shows). A running board keeps making conversions, so reading
    // on until a read finds none would poll the driver without pause.
    if (until == ReadUntil::ShortRun && got < size) break;
  }
  accounted_ = expected - first_;
  return true;
}

void Stream::run() {
  const uint8_t index = board_.index();
  uint64_t expected = first_;
  const uint64_t end = samples_ ? first_ + *samples_ : UINT64_MAX;
  bool stopping = false;
  StreamEnd result;
  for (;;) {
    if (!read_runs(expected, end, stopping ? ReadUntil::Empty : ReadUntil::ShortRun)) {
      result = failure("reading the FIFO");
      break;
    }
    if (expected >= end) break;
    if (stopping) {
      result.stopped = true;
      break;
    }
    KavrixFIFOStatus status{};
    if (!Kavrix_GetFIFOStatus(index, &status)) {
      result = failure("reading the FIFO status");
      break;
    }
    fifoLevel_ = status.LevelBytes;
    if (!status.Running && status.LevelBytes == 0 && status.Produced <= expected) break;  // the board ended the run
    // Still a quarter full after a short run (a hole ended it): read on at once.
    const bool behind = status.LevelBytes >= fifoCapacity_ / 4;
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, behind ? std::chrono::microseconds(0) : period_, [&] { return stopRequested_ || boardLeft_; });
    if (stopRequested_) {
      lock.unlock();
      // Stop first, then drain what the converter made up to the stop.
      if (!Kavrix_ADCStop(index)) {
        result = failure("stopping the converter");
        break;
      }
      stopping = true;
    }
  }
  Kavrix_ADCStop(index);
  fifoLevel_ = 0;
  ring_->push_end(std::move(result));
}

}  // namespace kavrix::acq
