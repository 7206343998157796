// Continuous sampling into the driver's FIFO through the driver connection:
// count limit, an unbroken stream, overflow accounting and whole-conversion
// reads. Rates, caps and trigger modes are checked on the board's own clock
// (board_clock_test.cpp).
#include <chrono>
#include <cmath>

#include "sim_fixture.hpp"

namespace kavrix::test {
namespace {

using namespace proto;
using Bytes = std::vector<uint8_t>;

class Sampling : public SimTest {};

TEST_F(Sampling, SampleCountEndsTheRun) {
  auto d = openBoard();
  sim->setConfig(kSerial, config(0x10, 0x01, 10, 100));
  d->command(kGroupAdc, kCmdStart);
  ASSERT_TRUE(wait_until([&] { return (d->query(kGroupAdc, kCmdGetConfig).out[2] & 0x80) == 0; }));
  EXPECT_EQ(d->control(kIoctlFifoLevel).returned, 100u * kConversionBytes);
  EXPECT_FALSE(stats().sampling);
}

TEST_F(Sampling, CounterSignalShowsAnUnbrokenStream) {
  auto d = openBoard();
  sim->setSignal(kSerial, 2, {sim::SignalKind::Counter});
  sim->setConfig(kSerial, config(0x10, 0x01, 20));
  d->control(kIoctlFifoInit);
  d->command(kGroupAdc, kCmdStart);
  Bytes stream;
  while (stream.size() < 2000 * kConversionBytes) {
    auto r = d->control(kIoctlFifoRead, {}, 320000);
    ASSERT_EQ(r.status, kStatusSuccess);
    ASSERT_EQ(r.returned, r.out.size());
    ASSERT_EQ(r.out.size() % kConversionBytes, 0u);
    stream.insert(stream.end(), r.out.begin(), r.out.end());
  }
  for (std::size_t i = kConversionBytes; i < stream.size(); i += kConversionBytes) {
    const auto prev = static_cast<uint16_t>(stream[i - 14] | stream[i - 13] << 8);
    const auto cur = static_cast<uint16_t>(stream[i + 2] | stream[i + 3] << 8);
    ASSERT_EQ(static_cast<uint16_t>(prev + 1), cur) << "at conversion " << i / kConversionBytes;
  }
}

TEST_F(Sampling, ReadsDeliverWholeConversionsUpToTheCapacity) {
  auto d = openBoard();
  auto empty = d->control(kIoctlFifoRead, {}, 4096);
  EXPECT_EQ(empty.status, kStatusSuccess);  // nothing waiting: success with nothing
  EXPECT_EQ(empty.returned, 0u);
  sim->setConfig(kSerial, config(0x10, 0x01, 10, 50));
  d->command(kGroupAdc, kCmdStart);
  ASSERT_TRUE(wait_until([&] { return !stats().sampling; }));
  auto level = d->control(kIoctlFifoLevel);
  EXPECT_EQ(level.returned, 800u);
  EXPECT_TRUE(level.out.empty());  // the level is the returned count, not data
  auto part = d->control(kIoctlFifoRead, {}, 100);
  EXPECT_EQ(part.returned, 96u);
  EXPECT_EQ(part.out.size(), 96u);
  EXPECT_EQ(d->control(kIoctlFifoLevel).returned, 704u);
  EXPECT_EQ(d->control(kIoctlFifoRead, {}, 15).returned, 0u);
  EXPECT_EQ(d->control(kIoctlFifoInit).status, kStatusSuccess);
  EXPECT_EQ(d->control(kIoctlFifoLevel).returned, 0u);
}

class SmallFifo : public Sampling {
 protected:
  std::size_t fifoBytes() const override { return 1000; }  // 62 conversions
};

TEST_F(SmallFifo, OverflowIsCountedNeverSilent) {
  auto d = openBoard();
  sim->setConfig(kSerial, config(0x10, 0x01, 10, 500));
  d->command(kGroupAdc, kCmdStart);
  ASSERT_TRUE(wait_until([&] { return !stats().sampling; }));
  const auto s = stats();
  EXPECT_EQ(s.fifoCapacity, 992u);
  EXPECT_EQ(s.fifoLevel, 992u);
  EXPECT_EQ(s.overflowBytes, (500u - 62u) * kConversionBytes);
  EXPECT_EQ(s.conversions, 62u);
  // Draining makes room again; the overflow total stays.
  EXPECT_EQ(d->control(kIoctlFifoRead, {}, 320000).returned, 992u);
  EXPECT_EQ(stats().overflowBytes, s.overflowBytes);
}

// AN1's counter values of the conversions in a read.
std::vector<uint16_t> counters(const Bytes& out) {
  std::vector<uint16_t> v;
  for (std::size_t i = 0; i + 1 < out.size(); i += kConversionBytes) v.push_back(static_cast<uint16_t>(out[i] | out[i + 1] << 8));
  return v;
}

TEST_F(SmallFifo, AReadAcrossTheEndOfTheRingKeepsTheOrder) {
  auto d = openBoard();
  sim->setSignal(kSerial, 1, {sim::SignalKind::Counter});
  sim->setConfig(kSerial, config(0x10, 0x01, 10, 40));
  std::vector<uint16_t> seen;
  for (int run = 0; run < 2; ++run) {  // the second run's 40 conversions wrap past the 62nd
    d->command(kGroupAdc, kCmdStart);
    ASSERT_TRUE(wait_until([&] { return !stats().sampling; }));
    const auto r = d->control(kIoctlFifoRead, {}, 320000);
    ASSERT_EQ(r.returned, 40u * kConversionBytes);
    const auto c = counters(r.out);
    seen.insert(seen.end(), c.begin(), c.end());
  }
  for (std::size_t i = 1; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<uint16_t>(seen[i - 1] + 1)) << i;
  EXPECT_EQ(stats().overflowBytes, 0u);
}

// More than the driver's socket can hold (it asks for a 1 MiB send buffer,
// which the kernel doubles), so a full read is still being sent when the
// client has not taken it.
constexpr uint32_t kLargeFifo = 4000000;

class LargeFifo : public Sampling {
 protected:
  std::size_t fifoBytes() const override { return kLargeFifo; }
};

// A client that takes its time over a large reply: the driver is still
// sending the read's bytes while the converter goes on, and what it makes
// meanwhile must not land on them.
TEST_F(LargeFifo, ConversionsMadeWhileAReadIsSentNeverOverwriteIt) {
  auto d = openBoard();
  sim->setSignal(kSerial, 1, {sim::SignalKind::Counter});
  sim->setConfig(kSerial, config(0x10, 0x01, 5));  // 200 kSPS
  d->command(kGroupAdc, kCmdStart);
  ASSERT_TRUE(wait_until([&] { return stats().fifoLevel == kLargeFifo; }));
  Bytes request(8);
  put_u32(request.data(), kIoctlFifoRead);
  put_u32(request.data() + 4, kLargeFifo);
  d->sendFrame(FrameType::Control, request);
  // A FIFO's worth of conversions made after the read took its bytes.
  const uint64_t overflow = stats().overflowBytes;
  ASSERT_TRUE(wait_until([&] { return stats().overflowBytes >= overflow + kLargeFifo; }));
  const auto reply = d->receive();
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->word(1), kLargeFifo);
  const auto c = counters(Bytes(reply->body.begin() + 8, reply->body.end()));
  ASSERT_EQ(c.size(), kLargeFifo / kConversionBytes);
  for (std::size_t k = 1; k < c.size(); ++k) ASSERT_EQ(c[k], static_cast<uint16_t>(c[k - 1] + 1)) << "conversion " << k;
}

}  // namespace
}  // namespace kavrix::test
