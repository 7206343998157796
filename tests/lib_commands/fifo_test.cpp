// The sample FIFO while the board samples: one request per call, the
// caller's size as is, the bytes as the driver delivers them.
#include <kavrix/driver_protocol.hpp>

#include <algorithm>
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

}  // namespace
}  // namespace kavrix::test
