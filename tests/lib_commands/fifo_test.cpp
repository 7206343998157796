// The sample FIFO while the board samples: one request per call, the
// caller's size as is, the bytes as the driver delivers them.
#include <kavrix/driver_protocol.hpp>

#include <algorithm>
#include <optional>
#include <vector>

#include "command_fixture.hpp"

namespace kavrix::test {
namespace {

namespace p = kavrix::proto;

class SampleFifo : public CommandFixture {
 protected:
  // Eight fixed codes, so that every conversion is the same 16 bytes.
  std::vector<uint8_t> conversion() {
    std::vector<uint8_t> bytes;
    for (int ch = 1; ch <= 8; ++ch) {
      const uint16_t code = static_cast<uint16_t>(0x1100 * ch + ch);
      sim().setCode(kSerial, ch, code);
      bytes.push_back(static_cast<uint8_t>(code));
      bytes.push_back(static_cast<uint8_t>(code >> 8));
    }
    return bytes;
  }

  static void expect_conversions(const uint8_t* data, uint32_t length, const std::vector<uint8_t>& one) {
    ASSERT_EQ(length % one.size(), 0u);
    for (uint32_t at = 0; at < length; at += static_cast<uint32_t>(one.size())) {
      ASSERT_TRUE(std::equal(one.begin(), one.end(), data + at)) << "conversion at byte " << at;
    }
  }
};

TEST_F(SampleFifo, DrainsWhatTheBoardSampledOneRequestPerCall) {
  const auto one = conversion();
  ADCConfig cfg{};
  ADC_SET(&cfg, SAMPLEMODE, 1);  // periodic, every 100 us
  cfg.SamplePeriod = 100;
  ASSERT_EQ(api().Kavrix_ADCSetConfig(index_, &cfg), 1);
  ASSERT_EQ(api().Kavrix_InitFIFO(index_), 1);

  std::vector<uint8_t> buffer(320000, 0xAA);
  uint32_t got = 12345;
  EXPECT_EQ(api().Kavrix_ReadFIFO(index_, buffer.data(), 320000, &got), 1);
  EXPECT_EQ(got, 0u) << "nothing sampled yet";

  ASSERT_EQ(api().Kavrix_ADCStart(index_), 1);
  uint32_t level = 0;
  ASSERT_TRUE(wait_until([&] { return api().Kavrix_GetFIFOLeft(index_, &level) == 1 && level >= 4096; }));

  // A small buffer takes exactly its size: the library neither splits nor clamps.
  const uint64_t readsBefore = count_of(p::kIoctlFifoRead);
  EXPECT_EQ(api().Kavrix_ReadFIFO(index_, buffer.data(), 160, &got), 1);
  EXPECT_EQ(got, 160u);
  expect_conversions(buffer.data(), got, one);
  EXPECT_EQ(buffer[160], 0xAA);

  ASSERT_EQ(api().Kavrix_ADCStop(index_), 1);
  ASSERT_EQ(api().Kavrix_GetFIFOLeft(index_, &level), 1);
  EXPECT_EQ(level, stats().fifoLevel);

  // Fewer bytes waiting than the buffer holds: all of them, in one request.
  std::fill(buffer.begin(), buffer.end(), 0xAA);
  EXPECT_EQ(api().Kavrix_ReadFIFO(index_, buffer.data(), 320000, &got), 1);
  EXPECT_EQ(got, std::min<uint32_t>(level, 320000));
  expect_conversions(buffer.data(), got, one);
  if (got < buffer.size()) {
    EXPECT_EQ(buffer[got], 0xAA);
  }
  EXPECT_EQ(count_of(p::kIoctlFifoRead), readsBefore + 2);
}

// Loss-exact streaming through the library: a counter on AN1 in periodic
// mode and a FIFO of 64 conversions that a slow reader lets overflow. Every
// conversion read carries its index (counter minus index is one constant),
// the holes between runs add up to what the board dropped, and read +
// dropped + waiting = produced.
class LossExactStream : public LibraryFixture {};

TEST_F(LossExactStream, EveryConversionIsPlacedOrCountedAsDropped) {
  constexpr uint32_t kFifoConversions = 64;
  stop_simulator();
  start_simulator(kFifoConversions * p::kConversionBytes);
  sim().plug(board(kSerial));
  sim().setSignal(kSerial, 1, {.kind = kavrix::sim::SignalKind::Counter});
  load();
  const uint8_t index = api().Kavrix_OpenDevice();
  ASSERT_EQ(index, 0);
  ADCConfig cfg{};
  ADC_SET(&cfg, SAMPLEMODE, 1);  // periodic, every 100 us
  cfg.SamplePeriod = 100;
  ASSERT_EQ(api().Kavrix_ADCSetConfig(index, &cfg), 1);
  ASSERT_EQ(api().Kavrix_InitFIFO(index), 1);

  KavrixFIFOStatus status{};
  ASSERT_EQ(api().Kavrix_GetFIFOStatus(index, &status), 1);
  EXPECT_EQ(status.Produced, 0u);
  EXPECT_EQ(status.NextIndex, 0u);
  EXPECT_EQ(status.CapacityBytes, kFifoConversions * p::kConversionBytes);
  EXPECT_EQ(status.Running, 0);
  ASSERT_EQ(api().Kavrix_ADCStart(index), 1);

  std::vector<uint8_t> buffer(24 * p::kConversionBytes + 7);  // room for 24 whole conversions
  uint64_t expected = 0, read = 0, holes = 0;
  std::optional<uint16_t> offset;  // counter minus index, mod 65536
  int overflows = 0;
  auto drain_once = [&]() -> uint32_t {
    uint32_t got = 0;
    uint64_t first = 0;
    EXPECT_EQ(api().Kavrix_ReadFIFORun(index, buffer.data(), static_cast<uint32_t>(buffer.size()), &got, &first), 1);
    EXPECT_EQ(got % p::kConversionBytes, 0u);
    EXPECT_LE(got, 24 * p::kConversionBytes);
    EXPECT_GE(first, expected) << "a run went back in the stream";
    holes += first - expected;
    for (uint32_t at = 0; at < got; at += p::kConversionBytes) {
      const uint16_t counter = static_cast<uint16_t>(buffer[at] | buffer[at + 1] << 8);
      const uint16_t diff = static_cast<uint16_t>(counter - (first + at / p::kConversionBytes));
      if (!offset) offset = diff;
      EXPECT_EQ(diff, *offset) << "conversion " << first + at / p::kConversionBytes << " is not where its index says";
    }
    const uint32_t conversions = got / static_cast<uint32_t>(p::kConversionBytes);
    read += conversions;
    expected = first + conversions;
    return conversions;
  };
  while (read < 2000) {
    drain_once();
    if (read > 200 * static_cast<uint64_t>(overflows + 1)) {
      // Stop reading until the FIFO has overflowed again.
      KavrixFIFOStatus before{};
      ASSERT_EQ(api().Kavrix_GetFIFOStatus(index, &before), 1);
      ASSERT_TRUE(wait_until([&] {
        return api().Kavrix_GetFIFOStatus(index, &status) == 1 && status.Dropped > before.Dropped;
      }));
      ++overflows;
    }
  }
  ASSERT_EQ(api().Kavrix_ADCStop(index), 1);
  while (drain_once() > 0) {
  }
  ASSERT_EQ(api().Kavrix_GetFIFOStatus(index, &status), 1);
  EXPECT_EQ(status.LevelBytes, 0u);
  EXPECT_EQ(status.Running, 0);
  EXPECT_EQ(status.NextIndex, status.Produced);
  EXPECT_EQ(expected, status.Produced) << "the empty read's index is the next to come";
  EXPECT_GT(status.Dropped, 0u);
  EXPECT_EQ(holes, status.Dropped) << "the holes are exactly the dropped conversions";
  EXPECT_EQ(read + status.Dropped, status.Produced);
  const auto simStats = sim().stats(kSerial);
  ASSERT_TRUE(simStats.has_value());
  EXPECT_EQ(simStats->dropped, status.Dropped);
}

}  // namespace
}  // namespace kavrix::test
