// What reaches the board for every command export, byte for byte, and the
// log lines of a successful call.
#include <kavrix/driver_protocol.hpp>

#include <cstring>

#include "command_fixture.hpp"

namespace kavrix::test {
namespace {

namespace p = kavrix::proto;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kPipeWrite = 0;  // marks a row whose request is the pipe write

Bytes packet(uint8_t group, uint8_t code, const Bytes& params = {}) {
  Bytes b(p::kPacketBytes, 0);
  b[0] = group;
  b[1] = code;
  std::copy(params.begin(), params.end(), b.begin() + p::kPacketParamOffset);
  return b;
}

struct PacketCase {
  std::string label;
  uint32_t request;  // control code, or kPipeWrite
  Bytes sent;        // the request's input bytes as the board received them
  std::vector<std::string> between;  // log lines between entry and exit
};

class CommandPackets : public CommandFixture {};

TEST_F(CommandPackets, EveryExportSendsExactlyOneRequestWithItsBytes) {
  sim().setDriverVersion(kSerial, "KXDRV 2.1.0");
  sim().setFirmwareVersion(kSerial, "FW 1.07");
  const auto cfg = config_pattern();
  const std::vector<PacketCase> cases = {
      {"Kavrix_ADCSetConfig", p::kIoctlCommand, packet(0x86, 0x12, Bytes(cfg.begin(), cfg.end())), {}},
      {"Kavrix_ADCGetConfig", p::kIoctlQuery, {0x86, 0x13}, {}},
      {"Kavrix_ADCRead", p::kIoctlQuery, {0x86, 0x10}, {}},
      {"Kavrix_ADCStart", p::kIoctlCommand, packet(0x86, 0x20), {}},
      {"Kavrix_ADCStop", p::kIoctlCommand, packet(0x86, 0x21), {}},
      {"Kavrix_ADCStandBy", p::kIoctlCommand, packet(0x86, 0x24), {}},
      {"Kavrix_ADCReset", kPipeWrite, packet(0x86, 0x14), {"UIS_Tx++", kHandLine, "UIS_Tx--"}},
      {"Kavrix_ADCCancel", p::kIoctlCancel, {}, {}},
      {"Kavrix_InitFIFO", p::kIoctlFifoInit, {}, {}},
      {"Kavrix_GetFIFOLeft", p::kIoctlFifoLevel, {}, {}},
      {"Kavrix_ReadFIFO", p::kIoctlFifoRead, {}, {}},
      {"Kavrix_GetFIFOStatus", p::kIoctlFifoStatus, {}, {}},
      {"Kavrix_ReadFIFORun", p::kIoctlFifoRunRead, {}, {}},
      {"Kavrix_GetVersion(1)", p::kIoctlDriverVersion, {}, {"Kavrix[0] SYS = KXDRV 2.1.0"}},
      {"Kavrix_GetVersion(2)", p::kIoctlQuery, {0x8F, 0x15}, {"Kavrix[0] MCU = FW 1.07"}},
      {"Kavrix_GetVersion(3)", p::kIoctlQuery, {0x8F, 0x16}, {}},
      {"Kavrix_DFUPinSet", p::kIoctlCommand, packet(0x86, 0x25, {255}), {}},
      {"Kavrix_DFUPinGet", p::kIoctlQuery, {0x86, 0x26}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const ExportCall& call = command_export(c.label);
    const auto before = stats();
    const uint64_t beforeOfKind =
        c.request == kPipeWrite ? before.writes.count : (before.requests.count(c.request) ? before.requests.at(c.request).count : 0);
    Outputs out;
    mark();
    EXPECT_EQ(call.call(api(), index_, out), 1);

    const auto after = stats();
    EXPECT_EQ(total_requests(after), total_requests(before) + 1) << "exactly one request";
    const auto& kind = c.request == kPipeWrite ? after.writes : after.requests.at(c.request);
    EXPECT_EQ(kind.count, beforeOfKind + 1);
    EXPECT_EQ(kind.last, c.sent);

    std::vector<std::string> expected = {entry_line(0, call.name)};
    expected.insert(expected.end(), c.between.begin(), c.between.end());
    expected.push_back(exit_line(0, call.name));
    expect_lines(new_lines(), expected);
  }
}

TEST_F(CommandPackets, DfuModeSendsItsPacketAndTheBoardLeavesForDfu) {
  // The board answers the mode command by leaving the bus, which resets its
  // statistics: see the packet on a request the board refuses first.
  fault(kavrix::sim::FaultKind::Fail, p::kIoctlCommand);
  EXPECT_EQ(api().Kavrix_DFUMode(index_), 0);
  EXPECT_EQ(last_of(p::kIoctlCommand), packet(0x8F, 0x23));
  EXPECT_FALSE(stats().dfuMode);

  mark();
  EXPECT_EQ(api().Kavrix_DFUMode(index_), 1);
  EXPECT_TRUE(stats().dfuMode);
  // The monitor may log the board's removal at any time, so only the order
  // of this call's own lines is fixed.
  const auto lines = new_lines();
  const int entry = find_line(lines, entry_line(0, "Kavrix_DFUMode"));
  EXPECT_EQ(entry, 0);
  EXPECT_GT(find_line(lines, exit_line(0, "Kavrix_DFUMode"), entry), entry);
}

TEST_F(CommandPackets, ConfigurationRoundTripsByteForByteWithReservedBytes) {
  const auto cfg = config_pattern();
  ADCConfig sent;
  std::memcpy(&sent, cfg.data(), sizeof sent);
  ASSERT_EQ(api().Kavrix_ADCSetConfig(index_, &sent), 1);
  EXPECT_EQ(stats().config, cfg);

  kavrix::sim::ConfigBytes board{};
  for (size_t i = 0; i < board.size(); ++i) board[i] = static_cast<uint8_t>(0x5F - i);
  board[0] = 0x36;  // a valid oversampling select, so the board takes it as is
  sim().setConfig(kSerial, board);
  ADCConfig got;
  std::memset(&got, 0xEE, sizeof got);
  ASSERT_EQ(api().Kavrix_ADCGetConfig(index_, &got), 1);
  EXPECT_EQ(0, std::memcmp(&got, board.data(), sizeof got));
  EXPECT_EQ(ADC_GET(&got, OSISELECT), 6u);
  EXPECT_EQ(ADC_GET(&got, VOLTRANGE), 1u);
}

TEST_F(CommandPackets, AdcReadPassesTheSixteenReplyBytesThrough) {
  const uint16_t codes[8] = {0x0102, 0x8000, 0x7FFF, 0xFFFF, 0x0000, 0x1234, 0xFEDC, 0x00FF};
  for (int ch = 1; ch <= 8; ++ch) sim().setCode(kSerial, ch, codes[ch - 1]);
  uint8_t buffer[20];
  std::memset(buffer, 0xAA, sizeof buffer);
  ASSERT_EQ(api().Kavrix_ADCRead(index_, reinterpret_cast<uint16_t*>(buffer)), 1);
  for (int ch = 0; ch < 8; ++ch) {
    EXPECT_EQ(buffer[2 * ch], codes[ch] & 0xFF) << "AN" << ch + 1 << " low byte first";
    EXPECT_EQ(buffer[2 * ch + 1], codes[ch] >> 8) << "AN" << ch + 1;
  }
  for (size_t i = 16; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0xAA) << "byte " << i << " is past the reply";
}

}  // namespace
}  // namespace kavrix::test
