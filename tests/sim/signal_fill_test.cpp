// The converter's fast path (all eight inputs at once, into the FIFO ring's
// one or two free segments) against each input's own fill() into one buffer:
// byte for byte the same conversions, whatever the signals and wherever the
// ring wraps.
#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "signal_generator.hpp"

namespace kavrix::test {
namespace {

using sim::Signal;
using sim::SignalGenerator;
using sim::SignalKind;
using Inputs = std::array<Signal, 8>;

constexpr std::size_t kRow = 16;
constexpr double kDt = 1.0 / 200000.0;

struct Case {
  std::string name;
  Inputs inputs;
  bool range10V;
  double t0;
  std::size_t conversions, split;  // the second segment starts at `split`
  uint64_t firstIndex;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::array<SignalGenerator, 8> generators(const Case& c) {
  std::array<SignalGenerator, 8> g;
  for (std::size_t i = 0; i < g.size(); ++i) g[i].configure(c.inputs[i], c.range10V);
  return g;
}

class FillConversions : public ::testing::TestWithParam<Case> {};

TEST_P(FillConversions, SameBytesAsEachInputAlone) {
  const Case& c = GetParam();
  auto reference = generators(c);
  std::vector<uint8_t> want(c.conversions * kRow, 0xEE);
  for (std::size_t i = 0; i < reference.size(); ++i)
    reference[i].fill(want.data() + 2 * i, kRow, c.conversions, c.t0, kDt, 1, kDt, c.firstIndex);

  auto fast = generators(c);
  // Two segments apart in memory, as at the end and the start of a ring.
  std::vector<uint8_t> tail(c.split * kRow, 0x55), head((c.conversions - c.split) * kRow, 0xAA);
  sim::fill_conversions(fast, tail, head, c.t0, kDt, 1, kDt, c.firstIndex);
  std::vector<uint8_t> got = tail;
  got.insert(got.end(), head.begin(), head.end());
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < c.conversions; ++k) {
    ASSERT_TRUE(std::equal(want.begin() + k * kRow, want.begin() + (k + 1) * kRow, got.begin() + k * kRow))
        << "conversion " << k;
  }
  // The noise sources went as far: the next conversions agree too.
  std::array<uint8_t, 64 * kRow> nextWant{}, nextGot{};
  const double t1 = c.t0 + static_cast<double>(c.conversions) * kDt;
  for (std::size_t i = 0; i < 8; ++i) {
    reference[i].fill(nextWant.data() + 2 * i, kRow, 64, t1, kDt, 1, kDt, 0);
    fast[i].fill(nextGot.data() + 2 * i, kRow, 64, t1, kDt, 1, kDt, 0);
  }
  EXPECT_EQ(nextWant, nextGot);
}

Signal counter() { return {SignalKind::Counter, 0, 0, 0, 0}; }
Signal dc(double v) { return {SignalKind::Dc, 0, 0, v, 0}; }
Signal code(uint16_t c) { return {SignalKind::Code, 0, 0, 0, c}; }
Signal periodic(SignalKind k, double amplitude, double hz, double offset = 0) { return {k, amplitude, hz, offset, 0}; }

// A new board's inputs, with the counter on AN1 as a reader sets it.
const Inputs kNewBoard{counter(),
                       periodic(SignalKind::Square, 2.5, 0.5),
                       periodic(SignalKind::Triangle, 7.5, 0.25),
                       periodic(SignalKind::Sawtooth, 3.0, 2.0, 1.0),
                       dc(1.25),
                       dc(-2.5),
                       {SignalKind::Noise, 0.05, 0, 0, 0},
                       dc(0.0)};
// Periodic inputs fast enough to change code at every conversion, one just
// at the pace where the rows give way, one still, and fixed codes.
const Inputs kFast{periodic(SignalKind::Sine, 9.0, 3000.0),
                   periodic(SignalKind::Sawtooth, 4.0, 1000.0, 0.5),
                   periodic(SignalKind::Triangle, 1.0, 200000.0 / 4096.0 / 8.0),
                   periodic(SignalKind::Square, 6.0, 200000.0 / 4096.0 / 8.0 * 1.01),
                   periodic(SignalKind::Sine, 2.0, 0.0, 1.0),
                   code(0x8000),
                   code(0x7FFF),
                   {SignalKind::Noise, 12.0, 0, 0, 0}};

INSTANTIATE_TEST_SUITE_P(
    Converter, FillConversions,
    ::testing::Values(Case{"NewBoardOneSegment", kNewBoard, true, 0.0, 4096, 4096, 0},
                      Case{"NewBoardWrapsAfterOne", kNewBoard, true, 1.25, 4096, 1, 65530},
                      Case{"NewBoardWrapsMidway", kNewBoard, false, 12345.678, 3000, 1234, 1ull << 40},
                      Case{"NewBoardAllInTheSecond", kNewBoard, true, 7.0, 500, 0, 9},
                      Case{"FastInputs", kFast, true, 0.0, 4096, 2048, 0},
                      Case{"FastInputsLongAfterStart", kFast, false, 86400.5, 4096, 4095, 3},
                      Case{"OneConversion", kFast, true, 3.3, 1, 1, 77}),
    [](const auto& p) { return p.param.name; });

TEST(SignalGeneratorSkip, DroppedConversionsStillDrawTheirNoise) {
  for (const unsigned ratio : {1u, 8u}) {
    SignalGenerator made, skipped;
    const Signal noise{SignalKind::Noise, 1.0, 0, 0, 0};
    made.configure(noise, true);
    skipped.configure(noise, true);
    std::vector<uint8_t> scratch(300 * kRow);
    made.fill(scratch.data(), kRow, 300, 0.0, kDt, ratio, kDt, 0);
    skipped.skip(300, ratio);
    std::vector<uint8_t> a(50 * kRow), b(50 * kRow);
    made.fill(a.data(), kRow, 50, 0.0, kDt, ratio, kDt, 0);
    skipped.fill(b.data(), kRow, 50, 0.0, kDt, ratio, kDt, 0);
    EXPECT_EQ(a, b) << "oversampling ratio " << ratio;
  }
}

}  // namespace
}  // namespace kavrix::test
