// The indices of the driver's FIFO on one board, in the board's own time:
// every conversion made gets the next index, a full FIFO drops the new one,
// a run read ends at a hole and the old read passes over holes. The board
// takes the time as a parameter, so each step happens at an exact instant.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "board.hpp"
#include "raw_driver.hpp"
#include "sim_fixture.hpp"

namespace kavrix::test {
namespace {

using namespace proto;
using sim::Clock;
using Counters = std::vector<uint16_t>;

enum class Op { RunRead, OldRead, Init, Stop, Start };

// One step at `ms` after the start: the operation and, for reads, what it
// must return (AN1's counter of each conversion, and a run read's first
// index).
struct Step {
  double ms;
  Op op;
  uint32_t conversions = 0;  // a read's capacity in conversions
  uint64_t first = 0;
  Counters counters{};
};

struct Case {
  std::string name;
  uint32_t sampleCount;
  std::vector<Step> steps;
  uint64_t produced, dropped;  // the status at the end
  uint8_t running;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A board with a FIFO of 4 conversions sampling at 1 kSPS from time 0, with
// AN1's counter (the board's conversion number). At k + 0.5 ms, k
// conversions have been made.
class FifoIndex : public ::testing::TestWithParam<Case> {
 protected:
  Clock::time_point at(double ms) {
    return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
  }
  sim::Outcome ask(uint32_t code, double ms, uint32_t capacity = 0, std::span<const uint8_t> in = {}) {
    return board.control(code, in, capacity, out, at(ms));
  }
  // The output's bytes; a FIFO read's room goes back to the converter.
  std::vector<uint8_t> take() {
    std::vector<uint8_t> bytes;
    for (const auto& s : out.segments()) bytes.insert(bytes.end(), s.begin(), s.end());
    board.releaseFifoRead();
    return bytes;
  }
  static Counters counters(const uint8_t* p, std::size_t bytes) {
    Counters c;
    for (std::size_t i = 0; i + kConversionBytes <= bytes; i += kConversionBytes)
      c.push_back(static_cast<uint16_t>(p[i] | p[i + 1] << 8));
    return c;
  }

  Clock::time_point t0 = Clock::now();
  sim::Board board{{"KX3A0017"}, "test", 4 * kConversionBytes, false, t0};
  sim::OutputBuffer out;
};

TEST_P(FifoIndex, EveryConversionIsReadOrDroppedOrWaiting) {
  const Case& c = GetParam();
  board.setSignal(1, {sim::SignalKind::Counter}, t0);
  board.setConfig(config(0x10, 0x01, 1000, c.sampleCount), t0);
  ASSERT_EQ(ask(kIoctlCommand, 0, 0, packet(kGroupAdc, kCmdStart)).status, kStatusSuccess);
  uint64_t read = 0;  // conversions read since the last initialise
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (s.op) {
      case Op::RunRead: {
        const auto o = ask(kIoctlFifoRunRead, s.ms, kFifoRunIndexBytes + s.conversions * kConversionBytes);
        const auto bytes = take();
        ASSERT_EQ(o.status, kStatusSuccess);
        ASSERT_EQ(bytes.size(), kFifoRunIndexBytes + o.returned);
        EXPECT_EQ(get_u64(bytes.data()), s.first);
        EXPECT_EQ(counters(bytes.data() + kFifoRunIndexBytes, o.returned), s.counters);
        read += o.returned / kConversionBytes;
        break;
      }
      case Op::OldRead: {
        const auto o = ask(kIoctlFifoRead, s.ms, s.conversions * kConversionBytes);
        const auto bytes = take();
        ASSERT_EQ(o.status, kStatusSuccess);
        EXPECT_EQ(counters(bytes.data(), bytes.size()), s.counters);
        read += o.returned / kConversionBytes;
        break;
      }
      case Op::Init:
        ASSERT_EQ(ask(kIoctlFifoInit, s.ms).status, kStatusSuccess);
        read = 0;
        break;
      case Op::Stop: ask(kIoctlCommand, s.ms, 0, packet(kGroupAdc, kCmdStop)); break;
      case Op::Start: ask(kIoctlCommand, s.ms, 0, packet(kGroupAdc, kCmdStart)); break;
    }
    ASSERT_EQ(ask(kIoctlFifoStatus, s.ms, kFifoStatusBytes).returned, kFifoStatusBytes);
    const auto st = take();
    const uint64_t produced = get_u64(st.data()), dropped = get_u64(st.data() + 8), next = get_u64(st.data() + 16);
    const uint32_t level = get_u32(st.data() + 24);
    EXPECT_EQ(read + dropped + level / kConversionBytes, produced);
    if (level == 0) {
      EXPECT_EQ(next, produced);
    }
    if (i + 1 == c.steps.size()) {
      EXPECT_EQ(produced, c.produced);
      EXPECT_EQ(dropped, c.dropped);
      EXPECT_EQ(st[32], c.running);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Board, FifoIndex,
    ::testing::Values(
        // 0-3 stored, 4 and 5 dropped, then 6 and 7 stored behind the hole.
        Case{"FullFifoDropsTheNewConversionsAndARunEndsAtTheHole", 0,
             {{6.5, Op::RunRead, 2, 0, {0, 1}},
              {8.5, Op::RunRead, 9, 2, {2, 3}},
              {8.5, Op::RunRead, 9, 6, {6, 7}},
              {8.5, Op::RunRead, 9, 8, {}}},
             8, 2, 1},
        Case{"TheOldReadCrossesHolesAndTheRunReadGoesOnAfterThem", 0,
             {{6.5, Op::OldRead, 2, 0, {0, 1}},
              {8.5, Op::OldRead, 3, 0, {2, 3, 6}},
              {8.5, Op::RunRead, 9, 7, {7}},
              {8.5, Op::RunRead, 9, 8, {}}},
             8, 2, 1},
        Case{"AHoleAfterTheLastStoredConversionShowsAtTheEmptyRead", 0,
             {{6.5, Op::RunRead, 9, 0, {0, 1, 2, 3}},
              {6.5, Op::RunRead, 9, 6, {}},
              {7.5, Op::RunRead, 9, 6, {6}}},
             7, 2, 1},
        // Every stored conversion but the oldest has a hole before it: the
        // most the hole ring ever holds.
        Case{"AHoleBeforeEveryStoredConversion", 0,
             {{6.5, Op::RunRead, 1, 0, {0}},
              {8.5, Op::RunRead, 1, 1, {1}},
              {10.5, Op::RunRead, 1, 2, {2}},
              {12.5, Op::RunRead, 9, 3, {3}},
              {12.5, Op::RunRead, 9, 6, {6}},
              {12.5, Op::RunRead, 9, 8, {8}},
              {12.5, Op::RunRead, 9, 10, {10}},
              {12.5, Op::RunRead, 9, 12, {}}},
             12, 5, 1},
        Case{"ARunReadTakesAtMostItsCapacity", 0,
             {{3.5, Op::RunRead, 2, 0, {0, 1}}, {3.5, Op::RunRead, 0, 2, {}}, {3.5, Op::RunRead, 9, 2, {2}}},
             3, 0, 1},
        // Counting starts again after an initialise, also while sampling;
        // the counter (the board's conversion number) goes on.
        Case{"InitialiseRestartsTheIndexWhileSampling", 0,
             {{2.5, Op::Init}, {2.5, Op::RunRead, 9, 0, {}}, {4.5, Op::RunRead, 9, 0, {2, 3}}},
             2, 0, 1},
        Case{"ANewStartGoesOnCounting", 0,
             {{2.5, Op::Stop}, {3.0, Op::Start}, {5.5, Op::RunRead, 9, 0, {0, 1, 2, 3}}},
             4, 0, 1},
        Case{"SampleCountCountsDroppedConversions", 6,
             {{20.5, Op::RunRead, 9, 0, {0, 1, 2, 3}}, {20.5, Op::RunRead, 9, 6, {}}},
             6, 2, 0}),
    [](const auto& row) { return row.param.name; });

// While a level trigger waits, the conversions it discards get no index.
TEST(FifoIndexLevelTrigger, DiscardedConversionsGetNoIndex) {
  const auto t0 = Clock::now();
  auto at = [&](int us) { return t0 + std::chrono::microseconds(us); };
  sim::Board board({"KX3A0017"}, "test", 64 * kConversionBytes, false, t0);
  sim::OutputBuffer out;
  board.setSignal(2, {.kind = sim::SignalKind::Code, .code = 10}, t0);
  auto c = config(0x10, 0x03, 1000);  // level trigger on AN2 >= 100, 1 kSPS
  c[4] = 1;
  c[10] = 100;
  board.setConfig(c, t0);
  board.control(kIoctlCommand, packet(kGroupAdc, kCmdStart), 0, out, t0);
  board.setSignal(2, {.kind = sim::SignalKind::Code, .code = 100}, at(5500));  // 5 discarded by then
  ASSERT_EQ(board.control(kIoctlFifoStatus, {}, kFifoStatusBytes, out, at(8500)).status, kStatusSuccess);
  const uint8_t* st = out.segments()[0].data();
  EXPECT_EQ(get_u64(st), 3u);  // the conversions of 5, 6 and 7 ms
  EXPECT_EQ(get_u64(st + 16), 0u);
  EXPECT_EQ(get_u32(st + 24), 3 * kConversionBytes);
}

}  // namespace
}  // namespace kavrix::test
