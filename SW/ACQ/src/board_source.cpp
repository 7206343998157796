#include "kavrix/acq/board_source.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "kavrix/acq/error.hpp"

namespace kavrix::acq {

namespace {
constexpr uint32_t kMaxChunk = 65536;  // conversions per read: 1 MiB
constexpr std::chrono::milliseconds kMaxPeriod{100};
constexpr std::chrono::milliseconds kMaxWait{50};

// Whether the driver serves the waiting read: a zero-time-out wait on the
// freshly initialised FIFO. When it fails and a plain run read right after
// succeeds, the driver is an older one; when both fail, the board is failing.
bool driver_waits(Board& board, uint8_t* scratch, uint32_t size) {
  const uint8_t index = board.index();
  uint32_t got = 0;
  uint64_t first = 0;
  if (Kavrix_ReadFIFORunWait(index, scratch, size, 0, 0, &got, &first, nullptr)) return true;
  if (!Kavrix_ReadFIFORun(index, scratch, size, &got, &first)) board.fail("reading the FIFO");
  return false;
}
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

BoardSource::BoardSource(Board& board, double rateHz, double voltsPerCode, const BoardSourceOptions& options, Wakeup& wakeup)
    : board_(board),
      voltsPerCode_(voltsPerCode),
      samples_(options.samples),
      wakeup_(wakeup),
      ring_(std::make_shared<SampleRing>(
          ring_conversions(rateHz, std::max(options.ringSeconds,
                                            4 * std::chrono::duration<double>(options.latency).count())),
          wakeup)) {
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
  // The latency's worth of conversions (one when triggers pace them), never
  // more than half the FIFO, so a full FIFO cannot be what ends the wait.
  const double perLatency = rateHz * std::chrono::duration<double>(options.latency).count();
  const auto waitConversions = static_cast<uint32_t>(
      std::clamp(std::floor(perLatency), 1.0, std::max(1.0, std::floor(fifoConversions / 2.0))));
  waitBytes_ = waitConversions * kBytesPerConversion;
  waitMs_ = static_cast<uint32_t>(
      std::chrono::ceil<std::chrono::milliseconds>(std::min<std::chrono::microseconds>(options.latency, kMaxWait)).count());
  if (!driver_waits(board_, scratch_.data(), static_cast<uint32_t>(scratch_.size()))) {
    char every[32];
    std::snprintf(every, sizeof every, "%.1f ms", static_cast<double>(period_.count()) / 1000.0);
    pollingNote_ = "board " + board_.serial() +
                   ": the driver cannot wait for conversions (an older driver); reading by polling every " + every;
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

BoardSource::~BoardSource() {
  request_stop();
  if (reader_.joinable()) reader_.join();
  hotplug_.reset();
}

void BoardSource::request_stop() {
  {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
  }
  cv_.notify_all();
}

SourceProgress BoardSource::progress() const {
  SourceProgress p;
  p.accounted = accounted_.load();
  p.delivered = delivered_.load();
  for (int i = 0; i < kLossCauses; ++i) p.lost[i] = lost_[i].load();
  p.fifoFill = fifoCapacity_ ? static_cast<double>(fifoLevel_.load()) / fifoCapacity_ : 0;
  return p;
}

void BoardSource::lose(uint64_t first, uint64_t count, LossCause cause) {
  if (count == 0) return;
  ring_->push_loss({first, count, cause});
  lost_[static_cast<int>(cause)] += count;
}

SourceEnd BoardSource::failure(const std::string& what) {
  SourceEnd end;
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

BoardSource::Target BoardSource::target(uint64_t expected, uint64_t end) {
  const uint64_t want = std::min<uint64_t>(chunk_, end - expected);
  std::span<int16_t> room = ring_->writable(static_cast<std::size_t>(want));
  const bool toRing = !room.empty();
  return {toRing ? reinterpret_cast<uint8_t*>(room.data()) : scratch_.data(),
          static_cast<uint32_t>((toRing ? room.size() / kChannels : want) * kBytesPerConversion), toRing};
}

bool BoardSource::place(const Target& t, uint32_t got, uint64_t firstIndex, uint64_t& expected, uint64_t end) {
  const int64_t hostNs = realtime_ns();
  // Indexes restart only after an initialise: another program reset the FIFO.
  if (firstIndex < expected) return false;
  if (firstIndex > expected) {
    const uint64_t gapEnd = std::min(firstIndex, end);
    lose(expected, gapEnd - expected, LossCause::Fifo);
    expected = gapEnd;
  }
  const uint64_t n = std::min<uint64_t>(got / kBytesPerConversion, end - expected);
  if (n > 0) {
    if (t.toRing) {
      ring_->push_block(expected, n, hostNs);
      delivered_ += n;
    } else {
      lose(expected, n, LossCause::Recorder);
    }
    expected += n;
  }
  accounted_ = expected - first_;
  return true;
}

// Reads runs until `until` or `end` is reached. False when a read failed.
bool BoardSource::read_runs(uint64_t& expected, uint64_t end, ReadUntil until) {
  const uint8_t index = board_.index();
  while (expected < end) {
    const Target t = target(expected, end);
    uint32_t got = 0;
    uint64_t firstIndex = 0;
    if (!Kavrix_ReadFIFORun(index, t.bytes, t.size, &got, &firstIndex)) return false;
    if (!place(t, got, firstIndex, expected, end)) return false;
    if (got == 0) break;
    // A short run means the FIFO was empty (or a hole came next, which the
    // status shows). A running board keeps making conversions, so reading
    // on until a read finds none would poll the driver without pause.
    if (until == ReadUntil::ShortRun && got < t.size) break;
  }
  accounted_ = expected - first_;
  return true;
}

bool BoardSource::stop_requested() {
  std::lock_guard lock(mutex_);
  return stopRequested_;
}

// The driver waits for the conversions: each read returns once the FIFO
// holds a latency's worth, a hole or the run's end comes, or the time-out
// passes, and says in its status whether the converter still runs. True
// when the loop ended by a stop request (the converter stopped).
bool BoardSource::wait_loop(uint64_t& expected, uint64_t end, SourceEnd& result) {
  const uint8_t index = board_.index();
  while (expected < end) {
    if (stop_requested()) {
      if (!Kavrix_ADCStop(index)) {
        result = failure("stopping the converter");
        return false;
      }
      return true;
    }
    const Target t = target(expected, end);
    KavrixFIFOStatus status{};
    uint32_t got = 0;
    uint64_t firstIndex = 0;
    if (!Kavrix_ReadFIFORunWait(index, t.bytes, t.size, waitBytes_, waitMs_, &got, &firstIndex, &status) ||
        !place(t, got, firstIndex, expected, end)) {
      result = failure("reading the FIFO");
      return false;
    }
    fifoLevel_ = status.LevelBytes;
    if (!status.Running && status.LevelBytes == 0 && status.Produced <= expected) return false;  // the board ended the run
  }
  return false;
}

// An older driver: drain, look at the status, pause a period, again.
bool BoardSource::poll_loop(uint64_t& expected, uint64_t end, SourceEnd& result) {
  const uint8_t index = board_.index();
  for (;;) {
    if (!read_runs(expected, end, ReadUntil::ShortRun)) {
      result = failure("reading the FIFO");
      return false;
    }
    if (expected >= end) return false;
    KavrixFIFOStatus status{};
    if (!Kavrix_GetFIFOStatus(index, &status)) {
      result = failure("reading the FIFO status");
      return false;
    }
    fifoLevel_ = status.LevelBytes;
    if (!status.Running && status.LevelBytes == 0 && status.Produced <= expected) return false;  // the board ended the run
    // Still a quarter full after a short run (a hole ended it): read on at once.
    const bool behind = status.LevelBytes >= fifoCapacity_ / 4;
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, behind ? std::chrono::microseconds(0) : period_, [&] { return stopRequested_ || boardLeft_; });
    if (stopRequested_) {
      lock.unlock();
      if (!Kavrix_ADCStop(index)) {
        result = failure("stopping the converter");
        return false;
      }
      return true;
    }
  }
}

void BoardSource::run() {
  const uint8_t index = board_.index();
  uint64_t expected = first_;
  const uint64_t end = samples_ ? first_ + *samples_ : UINT64_MAX;
  SourceEnd result;
  const bool stopped = pollingNote_ ? poll_loop(expected, end, result) : wait_loop(expected, end, result);
  // Stopped on request: the converter is stopped; what it made up to then is drained.
  if (stopped) {
    if (read_runs(expected, end, ReadUntil::Empty)) {
      result.stopped = expected < end;
    } else {
      result = failure("reading the FIFO");
    }
  }
  Kavrix_ADCStop(index);
  fifoLevel_ = 0;
  ring_->push_end(std::move(result));
}

}  // namespace kavrix::acq
