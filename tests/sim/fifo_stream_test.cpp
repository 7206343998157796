// The driver's FIFO status and run read through the driver connection: the
// status record, the edges of the run read, and a stream with forced
// overflow in which every conversion is read, dropped or waiting.
#include "sim_fixture.hpp"

namespace kavrix::test {
namespace {

using namespace proto;
using Bytes = std::vector<uint8_t>;

class FifoStream : public SimTest {
 protected:
  std::size_t fifoBytes() const override { return 1000; }  // 62 conversions
  static constexpr uint32_t kCapacity = 992;
};

TEST_F(FifoStream, StatusAndRunReadsOfAFinishedRun) {
  auto d = openBoard();
  auto s = d->fifoStatus();
  ASSERT_EQ(s.reply.status, kStatusSuccess);
  EXPECT_EQ(s.reply.returned, kFifoStatusBytes);
  EXPECT_EQ(s.reply.out, Bytes({0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0,
                                0, 0, 0, 0, 0xE0, 0x03, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0}));
  auto empty = d->runRead(kFifoRunIndexBytes);
  EXPECT_EQ(empty.reply.status, kStatusSuccess);
  EXPECT_EQ(empty.reply.returned, 0u);
  EXPECT_EQ(empty.reply.out, Bytes(8, 0));  // the first index is the next to come: 0

  // 100 conversions into room for 62: the last 38 are dropped.
  sim->setSignal(kSerial, 1, {sim::SignalKind::Counter});
  sim->setConfig(kSerial, config(0x10, 0x01, 100, 100));
  d->command(kGroupAdc, kCmdStart);
  ASSERT_TRUE(wait_until([&] { return d->fifoStatus().running == 0; }));
  s = d->fifoStatus();
  EXPECT_EQ(s.produced, 100u);
  EXPECT_EQ(s.dropped, 38u);
  EXPECT_EQ(s.nextIndex, 0u);
  EXPECT_EQ(s.level, kCapacity);
  EXPECT_EQ(s.capacity, kCapacity);
  EXPECT_EQ(Bytes(s.reply.out.begin() + 33, s.reply.out.end()), Bytes(7, 0));
  EXPECT_EQ(stats().produced, 100u);
  EXPECT_EQ(stats().dropped, 38u);

  // Whole conversions only, no more than the capacity after the index.
  auto r = d->runRead(kFifoRunIndexBytes + 10 * kConversionBytes + 15);
  EXPECT_EQ(r.firstIndex, 0u);
  EXPECT_EQ(r.reply.returned, 10 * kConversionBytes);
  EXPECT_EQ(r.data.size(), 10 * kConversionBytes);
  EXPECT_EQ(r.data[10 * kConversionBytes - 16], 9);  // AN1's counter of index 9
  r = d->runRead(64 * 1024);
  EXPECT_EQ(r.firstIndex, 10u);
  EXPECT_EQ(r.data.size(), 52 * kConversionBytes);
  EXPECT_EQ(d->fifoStatus().nextIndex, 100u);
  // The empty FIFO shows the trailing hole: the next index is 100.
  r = d->runRead(64 * 1024);
  EXPECT_EQ(r.reply.status, kStatusSuccess);
  EXPECT_EQ(r.firstIndex, 100u);
  EXPECT_TRUE(r.data.empty());
  EXPECT_EQ(stats().fifoLevel, 0u);
}

TEST_F(FifoStream, CapacitiesTooSmallForTheirReplyAreRefused) {
  auto d = openBoard();
  struct Case {
    uint32_t code, capacity;
  } const cases[] = {{kIoctlFifoRunRead, 0}, {kIoctlFifoRunRead, 7}, {kIoctlFifoStatus, 0}, {kIoctlFifoStatus, 39}};
  for (const auto& c : cases) {
    const auto r = d->control(c.code, {}, c.capacity);
    EXPECT_EQ(r.status, kErrInvalidParameter) << std::hex << c.code << " " << std::dec << c.capacity;
    EXPECT_TRUE(r.out.empty());
  }
  EXPECT_EQ(d->control(kIoctlFifoStatus, {}, 41).out.size(), kFifoStatusBytes);
}

// A counter on AN1 at 20 kSPS into 62 conversions of room, drained only
// after the FIFO has overflowed each time.
TEST_F(FifoStream, EveryConversionIsReadOrDroppedAndTheHolesAddUpToDropped) {
  constexpr uint64_t kConversions = 4000;
  auto d = openBoard();
  sim->setSignal(kSerial, 1, {sim::SignalKind::Counter});
  sim->setConfig(kSerial, config(0x10, 0x01, 50, kConversions));
  d->control(kIoctlFifoInit);
  d->command(kGroupAdc, kCmdStart);

  uint64_t expected = 0, read = 0, holes = 0, dropped = 0;
  std::optional<uint16_t> offset;  // counter minus index, the same for every conversion
  for (bool running = true; running;) {
    // Wait for an overflow (or the run's end), then drain until empty.
    ASSERT_TRUE(wait_until([&] {
      const auto s = d->fifoStatus();
      running = s.running != 0;
      return s.dropped > dropped || !running;
    }));
    for (;;) {
      const auto r = d->runRead(kFifoRunIndexBytes + 20 * kConversionBytes);
      ASSERT_EQ(r.reply.status, kStatusSuccess);
      ASSERT_GE(r.firstIndex, expected);
      holes += r.firstIndex - expected;
      for (std::size_t k = 0; k < r.data.size() / kConversionBytes; ++k) {
        const auto counter = static_cast<uint16_t>(r.data[k * kConversionBytes] | r.data[k * kConversionBytes + 1] << 8);
        const auto diff = static_cast<uint16_t>(counter - (r.firstIndex + k));
        if (!offset) offset = diff;
        ASSERT_EQ(diff, *offset) << "index " << r.firstIndex + k;
      }
      read += r.data.size() / kConversionBytes;
      expected = r.firstIndex + r.data.size() / kConversionBytes;
      if (r.data.empty()) break;
    }
    dropped = d->fifoStatus().dropped;
  }
  const auto s = d->fifoStatus();
  EXPECT_EQ(s.produced, kConversions);
  EXPECT_EQ(s.level, 0u);
  EXPECT_GT(s.dropped, 0u);
  EXPECT_EQ(read + s.dropped, s.produced);
  EXPECT_EQ(holes, s.dropped);
  EXPECT_EQ(expected, s.produced);
}

}  // namespace
}  // namespace kavrix::test
