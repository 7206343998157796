// The simulated board on a clock of the test's own: it makes the conversions
// due by the time it is given, so rates, caps and triggers are checked to the
// conversion without sleeping.
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "board.hpp"
#include "sim_fixture.hpp"

namespace kavrix::test {
namespace {

using namespace proto;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using sim::Clock;

// Any instant will do; the board counts from its creation.
const Clock::time_point kBirth = Clock::time_point{} + 1h;
// A little past a whole number of periods, so that floating-point rounding
// of the elapsed time never decides the count.
constexpr auto kJitter = 1us;

class BoardClock : public ::testing::Test {
 protected:
  sim::Board board{sim::BoardIdentity{.serial = kSerial}, "path", 1u << 20, false, kBirth};
  sim::OutputBuffer out;

  void command(uint8_t cmd, Clock::time_point now) {
    const Bytes p = packet(kGroupAdc, cmd);
    ASSERT_EQ(board.control(kIoctlCommand, p, 0, out, now).status, kStatusSuccess);
  }
  void start(const sim::ConfigBytes& config, Clock::time_point now) {
    board.setConfig(config, now);
    command(kCmdStart, now);
  }
  uint64_t conversions(Clock::time_point now) { return board.stats(now).conversions; }
  // The FIFO's contents, taken out at `now`.
  Bytes drain(Clock::time_point now) {
    const auto r = board.control(kIoctlFifoRead, {}, 1u << 20, out, now);
    EXPECT_EQ(r.status, kStatusSuccess);
    Bytes bytes;
    for (const auto& s : out.segments()) bytes.insert(bytes.end(), s.begin(), s.end());
    board.releaseFifoRead();
    EXPECT_EQ(bytes.size(), r.returned);
    return bytes;
  }
};

// The period's unit, the converter's cap and its halving per oversampling
// step, and period 0: conversions made in 100 ms are exactly the rate's.
TEST_F(BoardClock, PeriodicRateFollowsThePeriodUpToTheCap) {
  struct Row {
    const char* what;
    sim::ConfigBytes config;
    double rate;
  };
  const Row rows[] = {
      {"period in microseconds", config(0x10, 0x01, 500), 2000.0},
      {"period in milliseconds", config(0x30, 0x01, 2), 500.0},
      {"capped at the converter's maximum", config(0x10, 0x01, 1), 200000.0},
      {"cap halved per oversampling step", config(0x13, 0x01, 1), 25000.0},
      {"period 0 runs at the cap", config(0x16, 0x01, 0), 3125.0},
  };
  Clock::time_point now = kBirth + 1s;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(board.control(kIoctlFifoInit, {}, 0, out, now).status, kStatusSuccess);
    const uint64_t before = conversions(now);
    start(row.config, now);
    EXPECT_DOUBLE_EQ(board.stats(now).rateHz, row.rate);
    EXPECT_EQ(conversions(now), before) << "nothing is due at the start";
    EXPECT_EQ(conversions(now + 100ms + kJitter) - before, static_cast<uint64_t>(std::floor(0.1 * row.rate)));
    now += 100ms + kJitter;
    command(kCmdStop, now);
    now += 1s;
  }
}

// Oversampling step 7 is not a valid setting: the converter makes nothing.
TEST_F(BoardClock, InvalidOversamplingProducesNothing) {
  start(config(0x17, 0x01, 10), kBirth);
  const auto s = board.stats(kBirth + 10s);
  EXPECT_FALSE(s.converterValid);
  EXPECT_EQ(s.conversions, 0u);
  EXPECT_EQ(s.fifoLevel, 0u);
  const Bytes query{kGroupAdc, kCmdAdcRead};
  ASSERT_EQ(board.control(kIoctlQuery, query, 16, out, kBirth + 10s).status, kStatusSuccess);
  EXPECT_EQ(Bytes(out.data(), out.data() + 16), Bytes(16, 0));
}

TEST_F(BoardClock, StopKeepsWhatIsInTheFifoAndMakesNoMore) {
  start(config(0x10, 0x01, 100), kBirth);  // 10 kSPS
  command(kCmdStop, kBirth + 1ms + kJitter);
  EXPECT_EQ(board.stats(kBirth + 10s).fifoLevel, 10 * kConversionBytes);
  EXPECT_FALSE(board.stats(kBirth + 10s).sampling);
}

// The trigger modes: nothing is made until the trigger, then one conversion
// per trigger, or a periodic run from the trigger on, or from the first
// conversion that meets the level.
TEST_F(BoardClock, TriggerModesMakeNothingBeforeTheirTrigger) {
  struct Row {
    const char* what;
    sim::ConfigBytes config;
    std::function<void(sim::Board&, Clock::time_point)> trigger;
    uint64_t after10ms;  // conversions in the 10 ms after the trigger
  };
  auto level = config(0x10, 0x03, 100);  // level trigger, greater or equal, 10 kSPS
  level[4] = 3;                          // on AN4
  level[10] = 0xE8;                      // level 1000
  level[11] = 0x03;
  const Row rows[] = {
      {"I/O trigger: one conversion per trigger", config(0x10, 0x00, 100),
       [](sim::Board& b, Clock::time_point t) {
         for (int i = 0; i < 3; ++i) b.trigger(t);
       },
       3},
      {"I/O trigger, then periodic", config(0x10, 0x02, 100), [](sim::Board& b, Clock::time_point t) { b.trigger(t); },
       100},
      {"level trigger", level,
       [](sim::Board& b, Clock::time_point t) {
         b.setSignal(4, {.kind = sim::SignalKind::Code, .code = 1000}, t);
       },
       100},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    sim::Board b{sim::BoardIdentity{.serial = kSerial}, "path", 1u << 20, false, kBirth};
    b.setSignal(4, {.kind = sim::SignalKind::Code, .code = 100}, kBirth);
    b.setConfig(row.config, kBirth);
    ASSERT_EQ(b.control(kIoctlCommand, packet(kGroupAdc, kCmdStart), 0, out, kBirth).status, kStatusSuccess);
    // Half a period past a conversion, so that the input changes between two.
    const Clock::time_point at = kBirth + 50ms + 50us;
    EXPECT_EQ(b.stats(at).conversions, 0u);
    EXPECT_TRUE(b.stats(at).sampling);
    row.trigger(b, at);
    EXPECT_EQ(b.stats(at + 10ms + kJitter).conversions, row.after10ms);
    EXPECT_TRUE(b.stats(at + 10ms + kJitter).sampling);
    // AN4 of the first conversion kept: at or past the level when it counts.
    ASSERT_EQ(b.control(kIoctlFifoRead, {}, kConversionBytes, out, at + 10ms + kJitter).returned, kConversionBytes);
    const auto first = out.segments()[1].empty() ? out.segments()[0] : out.segments()[1];
    const int an4 = first[6] | first[7] << 8;
    EXPECT_EQ(an4, row.config[1] == 0x03 ? 1000 : 100);
    b.releaseFifoRead();
  }
}

// The run's clock as stats give it places every index in time, across a
// FIFO initialise; and a FIFO wait computes the moment its minimum is due.
TEST_F(BoardClock, TheRunClockPlacesEachIndexAndAWaitKnowsWhenItsMinimumIsDue) {
  const Clock::time_point t0 = kBirth + 1s;
  ASSERT_EQ(board.control(kIoctlFifoInit, {}, 0, out, t0).status, kStatusSuccess);
  start(config(0x10, 0x01, 300), t0);  // every 300 us
  auto ns = [](Clock::time_point t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); };
  auto made_by = [&](const sim::BoardStats::RunClock& run, Clock::time_point t) {
    // Indexes whose conversion time is not after t.
    return run.firstIndex + static_cast<uint64_t>(std::floor((static_cast<double>(ns(t) - run.startNs)) / run.periodNs + 1.0));
  };
  const auto first = board.stats(t0).run;
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->firstIndex, 0u);
  EXPECT_DOUBLE_EQ(first->periodNs, 300000.0);
  for (const auto dt : {1ms, 7ms, 50ms}) {
    const auto s = board.stats(t0 + dt + kJitter);
    EXPECT_EQ(s.produced, made_by(*first, t0 + dt + kJitter));
  }
  const Clock::time_point t1 = t0 + 50ms + 150us;  // mid-period
  ASSERT_EQ(board.control(kIoctlFifoInit, {}, 0, out, t1).status, kStatusSuccess);
  const auto again = board.stats(t1).run;
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->firstIndex, 0u) << "indexes restart";
  EXPECT_GT(again->startNs, ns(t1)) << "index 0 is the next conversion";
  EXPECT_LE(again->startNs, ns(t1 + 300us));
  EXPECT_EQ(board.stats(t1 + 20ms + kJitter).produced, made_by(*again, t1 + 20ms + kJitter));

  // 10 conversions wanted: due at the 10th conversion's time, not before.
  const Clock::time_point t2 = t1 + 20ms + kJitter;
  drain(t2);
  const auto check = board.fifoWaitCheck(10 * kConversionBytes, t2);
  ASSERT_FALSE(check.due);
  ASSERT_TRUE(check.at.has_value());
  EXPECT_FALSE(board.fifoWaitCheck(10 * kConversionBytes, *check.at - 5us).due);
  EXPECT_TRUE(board.fifoWaitCheck(10 * kConversionBytes, *check.at).due);
  EXPECT_NEAR(static_cast<double>(ns(*check.at) - ns(t2)), 10 * 300000.0, 300000.0);
}

}  // namespace
}  // namespace kavrix::test
