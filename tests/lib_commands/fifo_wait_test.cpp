// The waiting run read on the simulator's clock and the library's real
// request path: each condition that ends a wait, what the call returns, the
// status record it hands back, and the accounting identity after it.
#include <kavrix/driver_protocol.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "command_fixture.hpp"

namespace kavrix::test {
namespace {

namespace p = kavrix::proto;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kFifoConversions = 64;
constexpr uint32_t kFifoBytes = kFifoConversions * p::kConversionBytes;
// Far beyond anything a test waits: a call that returns well before it
// was ended by its condition, not by its time-out.
constexpr uint32_t kLongMs = 20000;
constexpr auto kWellBefore = 10s;

struct WaitResult {
  uint8_t ok = 0;
  uint32_t got = 0;
  uint64_t first = 0;
  KavrixFIFOStatus status{};
  Clock::duration took{};
  uint32_t conversions() const { return got / p::kConversionBytes; }
};

class FifoWait : public LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    stop_simulator();
    start_simulator(kFifoBytes);
    sim().plug(board(kSerial));
    sim().setSignal(kSerial, 1, {.kind = kavrix::sim::SignalKind::Counter});
    load();
    index_ = api().Kavrix_OpenDevice();
    ASSERT_EQ(index_, 0);
  }

  // mode: 0 io trigger, 1 periodic, 2 io trigger + periodic; 10 kHz.
  void configure(int mode, uint32_t sampleCount = 0) {
    ADCConfig cfg{};
    ADC_SET(&cfg, SAMPLEMODE, mode);
    cfg.SamplePeriod = 100;
    cfg.SampleCount = sampleCount;
    ASSERT_EQ(api().Kavrix_ADCSetConfig(index_, &cfg), 1);
    ASSERT_EQ(api().Kavrix_InitFIFO(index_), 1);
  }

  WaitResult wait(uint32_t size, uint32_t minBytes, uint32_t timeoutMs) {
    buffer_.assign(size, 0xAA);
    WaitResult r;
    const auto start = Clock::now();
    r.ok = api().Kavrix_ReadFIFORunWait(index_, buffer_.data(), size, minBytes, timeoutMs, &r.got, &r.first, &r.status);
    r.took = Clock::now() - start;
    return r;
  }

  // read + dropped + waiting == produced, through the reads of this test.
  void expect_accounting(const WaitResult& last) {
    EXPECT_EQ(read_ + last.status.Dropped + last.status.LevelBytes / p::kConversionBytes, last.status.Produced);
  }
  void count(const WaitResult& r) { read_ += r.conversions(); }

  uint8_t index_ = 255;
  uint64_t read_ = 0;
  std::vector<uint8_t> buffer_;
};

TEST_F(FifoWait, EachConditionEndsTheWaitWithWhatTheFifoHolds) {
  struct Row {
    const char* what;
    int mode;              // -1: converter never started
    uint32_t sampleCount;
    uint32_t size, minBytes, timeoutMs;
    // Expected: conversions returned (at least / exactly), running after.
    uint32_t atLeast, atMost;
    int running;           // -1: either
    bool timedOut;         // the call lasted its time-out
  };
  const uint32_t c = p::kConversionBytes;
  const std::vector<Row> rows = {
      {"never started: at once, nothing", -1, 0, 64 * c, 32 * c, kLongMs, 0, 0, 0, false},
      {"minimum reached", 1, 0, 64 * c, 32 * c, kLongMs, 32, 64, 1, false},
      {"minimum 0 counts as one conversion", 1, 0, 64 * c, 0, kLongMs, 1, 64, 1, false},
      {"minimum above the capacity: the FIFO full", 1, 0, 2 * kFifoBytes, 10 * kFifoBytes, kLongMs, 64, 64, 1, false},
      {"size below the minimum: the size", 1, 0, 10 * c, 40 * c, kLongMs, 10, 10, 1, false},
      {"sample count reached before the minimum", 1, 12, 64 * c, 40 * c, kLongMs, 12, 12, 0, false},
      {"time-out with nothing: io mode makes nothing by itself", 0, 0, 64 * c, 16 * c, 300, 0, 0, 1, true},
      {"time-out 0: no wait", 0, 0, 64 * c, 16 * c, 0, 0, 0, 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    read_ = 0;
    if (row.mode >= 0) {
      configure(row.mode, row.sampleCount);
      ASSERT_EQ(api().Kavrix_ADCStart(index_), 1);
    } else {
      ASSERT_EQ(api().Kavrix_InitFIFO(index_), 1);
    }
    const WaitResult r = wait(row.size, row.minBytes, row.timeoutMs);
    ASSERT_EQ(r.ok, 1);
    EXPECT_GE(r.conversions(), row.atLeast);
    EXPECT_LE(r.conversions(), row.atMost);
    EXPECT_EQ(r.first, 0u) << "the first conversion since the FIFO was initialised";
    if (row.running >= 0) {
      EXPECT_EQ(r.status.Running, row.running);
    }
    EXPECT_EQ(r.status.CapacityBytes, kFifoBytes);
    // The status is read after the conversions: the next index is past them
    // (further when the full FIFO dropped some meanwhile).
    EXPECT_GE(r.status.NextIndex, r.first + r.conversions());
    if (r.status.Dropped == 0) {
      EXPECT_EQ(r.status.NextIndex, r.first + r.conversions());
    }
    if (row.timedOut) {
      EXPECT_GE(r.took, std::chrono::milliseconds(row.timeoutMs));
    } else {
      EXPECT_LT(r.took, kWellBefore);
    }
    // The counter on AN1 is where the indexes say.
    for (uint32_t k = 1; k < r.conversions(); ++k) {
      const auto at = [&](uint32_t i) { return static_cast<uint16_t>(buffer_[i * c] | buffer_[i * c + 1] << 8); };
      EXPECT_EQ(static_cast<uint16_t>(at(k) - at(0)), k);
    }
    count(r);
    expect_accounting(r);
    ASSERT_EQ(api().Kavrix_ADCStop(index_), 1);
  }
}

TEST_F(FifoWait, ATriggerWakesAWaitForAnIoTriggeredRun) {
  configure(2);  // io trigger, then periodic
  ASSERT_EQ(api().Kavrix_ADCStart(index_), 1);
  auto waiting = std::async(std::launch::async, [&] { return wait(64 * p::kConversionBytes, 20 * p::kConversionBytes, kLongMs); });
  ASSERT_EQ(waiting.wait_for(200ms), std::future_status::timeout) << "nothing was made before the trigger";
  sim().trigger(kSerial);
  const WaitResult r = waiting.get();
  ASSERT_EQ(r.ok, 1);
  EXPECT_GE(r.conversions(), 20u);
  EXPECT_LT(r.took, kWellBefore);
}

// Calls from other threads: each ends the wait, which returns as on a
// time-out, and is served right after it.
TEST_F(FifoWait, AnotherThreadsCallEndsTheWaitAndIsServedRightAfter) {
  configure(0);  // io mode: nothing ends the wait by itself
  ASSERT_EQ(api().Kavrix_ADCStart(index_), 1);
  // The first wait on a connection asks whether the driver knows the wait
  // (a request that reads nothing); later ones are one request each.
  const auto requests = [&] {
    const auto s = sim().stats(kSerial);
    return s && s->requests.count(p::kIoctlFifoRunWait) ? s->requests.at(p::kIoctlFifoRunWait).count : 0;
  };
  ASSERT_EQ(wait(64, 16, 0).ok, 1);
  EXPECT_EQ(requests(), 2u);
  ASSERT_EQ(wait(64, 16, 0).ok, 1);
  EXPECT_EQ(requests(), 3u);

  struct Other {
    const char* what;
    std::function<uint8_t()> call;
  };
  const std::vector<Other> others = {
      {"a status request", [&] { KavrixFIFOStatus s{}; return api().Kavrix_GetFIFOStatus(index_, &s); }},
      {"a command", [&] { return api().Kavrix_ADCStart(index_); }},
      {"a second waiting read: does not wait itself",
       [&] {
         uint8_t b[64];
         uint32_t got = 0;
         uint64_t first = 0;
         return api().Kavrix_ReadFIFORunWait(index_, b, sizeof b, 16, kLongMs, &got, &first, nullptr);
       }},
  };
  for (const Other& other : others) {
    SCOPED_TRACE(other.what);
    auto waiting = std::async(std::launch::async, [&] { return wait(64, 16, kLongMs); });
    ASSERT_TRUE(wait_until([&] { return requests() > 0 && waiting.wait_for(0s) == std::future_status::timeout; }));
    std::this_thread::sleep_for(50ms);  // let the wait reach the driver (the outcome does not depend on it)
    const auto start = Clock::now();
    EXPECT_EQ(other.call(), 1);
    EXPECT_LT(Clock::now() - start, kWellBefore);
    const WaitResult r = waiting.get();
    EXPECT_EQ(r.ok, 1) << "ended as on a time-out";
    EXPECT_EQ(r.got, 0u);
    EXPECT_LT(r.took, kWellBefore);
  }
}

TEST_F(FifoWait, CloseFromAnotherThreadOrUnplugEndsTheWait) {
  configure(0);
  ASSERT_EQ(api().Kavrix_ADCStart(index_), 1);
  ASSERT_EQ(wait(64, 16, 0).ok, 1);  // the driver is known to wait

  auto waiting = std::async(std::launch::async, [&] { return wait(64, 16, kLongMs); });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(sim().unplug(kSerial));
  const WaitResult gone = waiting.get();
  EXPECT_EQ(gone.ok, 0) << "a board that left fails the wait";
  EXPECT_LT(gone.took, kWellBefore);

  sim().plug(board(kSerial));
  ASSERT_TRUE(wait_until([&] { return api().Kavrix_OpenDevice() == index_; }));
  configure(0);
  ASSERT_EQ(api().Kavrix_ADCStart(index_), 1);
  ASSERT_EQ(wait(64, 16, 0).ok, 1);
  waiting = std::async(std::launch::async, [&] { return wait(64, 16, kLongMs); });
  std::this_thread::sleep_for(50ms);
  const auto start = Clock::now();
  EXPECT_EQ(api().Kavrix_CloseDevice(index_), 1);
  EXPECT_LT(Clock::now() - start, kWellBefore);
  const WaitResult closed = waiting.get();  // success or failure: either is allowed
  EXPECT_LT(closed.took, kWellBefore);
  EXPECT_FALSE(sim().stats(kSerial)->open);
}

TEST_F(FifoWait, AnOlderDriverOrAStoppedOneFailsTheCall) {
  configure(1);
  sim().fault(kSerial, {.kind = kavrix::sim::FaultKind::Unknown});
  WaitResult r = wait(64, 16, 1000);
  EXPECT_EQ(r.ok, 0) << "invalid function";
  EXPECT_EQ(r.got, 0u);
  // Above the largest time-out: refused with nothing sent.
  const auto before = sim().stats(kSerial)->requests.at(p::kIoctlFifoRunWait).count;
  r = wait(64, 16, p::kMaxFifoWaitMs + 1);
  EXPECT_EQ(r.ok, 0);
  EXPECT_EQ(sim().stats(kSerial)->requests.at(p::kIoctlFifoRunWait).count, before);

  stop_simulator();
  r = wait(64, 16, 1000);
  EXPECT_EQ(r.ok, 0);
}

// A counter on AN1 through waits while a slow reader lets the FIFO
// overflow: counter minus index constant, holes equal to what was dropped.
TEST_F(FifoWait, ACounterThroughWaitsWithOverflowIsPlacedOrCounted) {
  configure(1);
  ASSERT_EQ(api().Kavrix_ADCStart(index_), 1);
  uint64_t expected = 0, holes = 0;
  std::optional<uint16_t> offset;
  WaitResult last;
  auto take = [&](const WaitResult& r) {
    ASSERT_EQ(r.ok, 1);
    EXPECT_GE(r.first, expected);
    holes += r.first - expected;
    for (uint32_t k = 0; k < r.conversions(); ++k) {
      const uint32_t at = k * p::kConversionBytes;
      const auto diff = static_cast<uint16_t>((buffer_[at] | buffer_[at + 1] << 8) - (r.first + k));
      if (!offset) offset = diff;
      EXPECT_EQ(diff, *offset) << "conversion " << r.first + k;
    }
    expected = r.first + r.conversions();
    count(r);
    last = r;
    expect_accounting(r);
  };
  for (int round = 0; round < 40; ++round) {
    take(wait(24 * p::kConversionBytes, 24 * p::kConversionBytes, kLongMs));
    if (round % 10 == 9) std::this_thread::sleep_for(20ms);  // the FIFO overflows meanwhile
  }
  ASSERT_EQ(api().Kavrix_ADCStop(index_), 1);
  do {
    take(wait(24 * p::kConversionBytes, 24 * p::kConversionBytes, kLongMs));
  } while (last.got > 0);
  EXPECT_GT(last.status.Dropped, 0u);
  EXPECT_EQ(holes, last.status.Dropped);
  EXPECT_EQ(expected, last.status.Produced);
}

}  // namespace
}  // namespace kavrix::test
