// The driver's control codes and the board's command set, through the
// driver protocol as a client sees them.
#include <algorithm>
#include <cstring>

#include "sim_fixture.hpp"

namespace kavrix::test {
namespace {

using namespace proto;
using Bytes = std::vector<uint8_t>;

// Sends control codes, command packets and pipe writes to a simulated board over driver
// connections and checks the replies byte by byte. The tests work from two sides: a client
// connection opens the board by its path and talks to it, while the simulator object sets signals,
// codes, texts and pins directly. The board's statistics then confirm what arrived. A board admits
// one open connection at a time, so a test that opens it again first lets go of the earlier one.
class DriverCommands : public SimTest {};

TEST_F(DriverCommands, OpenAdmitsOneConnectionPerBoard) {
  auto first = connect();
  auto second = connect();
  EXPECT_EQ(first->open(path), kStatusSuccess);
  EXPECT_EQ(second->open(path), kErrSharingViolation);
  EXPECT_TRUE(second->closedByPeer());  // a refused open ends the connection
  EXPECT_TRUE(sim->list().at(0).open);

  // The simulator learns of the closed connection on its own time, so the test waits for the board
  // to show as closed before opening it again. Otherwise the third open could meet a sharing
  // violation.
  first.reset();  // closing the connection closes the board
  ASSERT_TRUE(wait_until([&] { return !sim->list().at(0).open; }));
  auto third = connect();
  EXPECT_EQ(third->open(path), kStatusSuccess);
  // The first and third opens are counted here; the refused second one is counted apart.
  EXPECT_EQ(stats().opens, 2u);
  EXPECT_EQ(stats().refusedOpens, 1u);
}

TEST_F(DriverCommands, OpenComparesPathsWithoutCaseAndKnowsOnlyPresentDevices) {
  std::string lower = path;
  // The parameter is an unsigned char because tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The connection is a temporary that ends with this statement, so it does not hold the board for
  // the rest of the test.
  EXPECT_EQ(connect()->open(lower), kStatusSuccess);
  // One extra character is enough to miss: the whole path must match, not just its start.
  EXPECT_EQ(connect()->open(path + "x"), kErrFileNotFound);
  EXPECT_EQ(connect()->open("\\\\?\\usb#VID_0483&PID_8001#OTHER#{a5dcbf10-6530-11d2-901f-00c04fb951ed}"),
            kErrFileNotFound);
}

TEST_F(DriverCommands, ConfigurationRoundTripsByteForByteWithRunningOwnedByTheBoard) {
  auto d = openBoard();
  // Reserved bytes and bits set everywhere; the Running bit set by the sender.
  const Bytes config = {0xCF, 0xE5, 0xAA, 0x55, 0x03, 0x11, 0x22, 0x33, 0x34, 0x12,
                        0xFE, 0xCA, 0x01, 0x02, 0x03, 0x04, 0x10, 0x00, 0x00, 0x00};
  EXPECT_EQ(d->command(kGroupAdc, kCmdSetConfig, config).status, kStatusSuccess);

  auto reply = d->query(kGroupAdc, kCmdGetConfig);
  ASSERT_EQ(reply.status, kStatusSuccess);
  ASSERT_EQ(reply.out.size(), kPacketBytes);
  EXPECT_EQ(reply.out[0], kGroupAdc);
  Bytes expected = config;
  // The sender's Running bit is dropped: 0xE5 is stored and read back as 0x65 until the board
  // samples.
  expected[1] &= 0x7F;  // not sampling
  EXPECT_EQ(Bytes(reply.out.begin() + 1, reply.out.begin() + 21), expected);
  EXPECT_TRUE(std::all_of(reply.out.begin() + 21, reply.out.end(), [](uint8_t b) { return b == 0; }));

  EXPECT_EQ(d->command(kGroupAdc, kCmdStart).status, kStatusSuccess);
  // Index 2 of the reply is configuration byte 1, as the group byte comes first. Here it reads
  // 0xE5 again, and 0x65 once stopped.
  EXPECT_EQ(d->query(kGroupAdc, kCmdGetConfig).out[2], config[1] | 0x80);
  EXPECT_EQ(d->command(kGroupAdc, kCmdStop).status, kStatusSuccess);
  EXPECT_EQ(d->query(kGroupAdc, kCmdGetConfig).out[2], config[1] & 0x7F);
}

TEST_F(DriverCommands, NewBoardSamplesPeriodicallyAtOneKiloHertzOnTenVolts) {
  auto d = openBoard();
  auto reply = d->query(kGroupAdc, kCmdGetConfig);
  // 0x10 selects the 10 V range, and E8 03 is 1000 with the low byte first: a period of 1000 us,
  // which is 1 kHz.
  EXPECT_EQ(Bytes(reply.out.begin() + 1, reply.out.begin() + 21),
            (Bytes{0x10, 0x01, 0, 0, 0, 0, 0, 0, 0xE8, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// Volts to codes: two's complement of the selected range, saturating.
TEST_F(DriverCommands, AdcReadGivesEightCodesOfTheSelectedRange) {
  // The code is volts / range * 32768, held within -32768 to 32767. So 2.5 V gives 8192 on the 10
  // V range and 16384 on the 5 V range, while 12 V stops at 32767 and -7 V on the 5 V range at
  // -32768.
  struct Case {
    bool range10V;
    double volts;
    int16_t code;
  } const cases[] = {
      {true, 2.5, 8192},    {true, -10.0, -32768}, {true, 12.0, 32767},   {true, 9.9997, 32767},
      {false, 2.5, 16384},  {false, -5.0, -32768}, {false, -7.0, -32768}, {false, 0.0, 0},
  };
  auto d = openBoard();
  for (const auto& c : cases) {
    sim->setConfig(kSerial, {static_cast<uint8_t>(c.range10V ? 0x10 : 0x00), 0x01});
    // Only channel 3 carries the voltage and the others sit at 0 V, so a code read from the wrong
    // place shows up as a wrong value.
    for (int ch = 1; ch <= 8; ++ch) sim->setSignal(kSerial, ch, {sim::SignalKind::Dc, 0, 0, c.volts * (ch == 3 ? 1 : 0)});
    auto reply = d->query(kGroupAdc, kCmdAdcRead, kAdcReadReplyBytes);
    ASSERT_EQ(reply.status, kStatusSuccess);
    ASSERT_EQ(reply.out.size(), kAdcReadReplyBytes);  // the data alone, no group byte
    // Channel n starts at byte 2 * (n - 1), so channel 3 is bytes 4 and 5. The cast to 16 bits
    // brings back the sign that the joined int has lost.
    const auto an3 = static_cast<int16_t>(reply.out[4] | reply.out[5] << 8);
    EXPECT_EQ(an3, c.code) << c.volts << " V on the " << (c.range10V ? 10 : 5) << " V range";
    EXPECT_EQ(reply.out[0] | reply.out[1], 0);
  }
}

TEST_F(DriverCommands, AdcReadPassesFixedCodesLittleEndianInChannelOrder) {
  // Each channel gets a code whose two bytes differ and name the channel: channel 3 gets 0x3303,
  // sent as 03 33. Swapped bytes or channels would both show.
  for (int ch = 1; ch <= 8; ++ch) sim->setCode(kSerial, ch, static_cast<uint16_t>(0x1100 * ch + ch));
  auto reply = openBoard()->query(kGroupAdc, kCmdAdcRead, kAdcReadReplyBytes);
  EXPECT_EQ(reply.out, (Bytes{0x01, 0x11, 0x02, 0x22, 0x03, 0x33, 0x04, 0x44, 0x05, 0x55, 0x06, 0x66, 0x07,
                              0x77, 0x08, 0x88}));
}

TEST_F(DriverCommands, OversamplingAveragesNoise) {
  auto d = openBoard();
  // Returns the distance between the highest and lowest channel 1 code over 200 single reads at
  // the given oversampling step, always on the 10 V range.
  auto spread = [&](uint8_t osi) {
    sim->setConfig(kSerial, {static_cast<uint8_t>(0x10 | osi), 0x01, 0, 0, 0, 0, 0, 0, 0xE8, 0x03});
    int lo = 32767, hi = -32768;
    for (int i = 0; i < 200; ++i) {
      auto r = d->query(kGroupAdc, kCmdAdcRead, kAdcReadReplyBytes);
      const auto v = static_cast<int16_t>(r.out[0] | r.out[1] << 8);
      // The type is named because one argument is an int and the other an int16_t, from which the
      // template cannot deduce a single type.
      lo = std::min<int>(lo, v);
      hi = std::max<int>(hi, v);
    }
    return hi - lo;
  };
  sim->setSignal(kSerial, 1, {sim::SignalKind::Noise, 1.0, 0, 0});
  const int plain = spread(0), averaged = spread(6);
  EXPECT_GT(plain, 3000);  // +/-1 V of noise is +/-3277 codes
  // Step 6 averages 2^6 = 64 samples, which narrows independent noise about 8 times. Asking for
  // only a factor of 3 leaves room for chance in the random readings.
  EXPECT_LT(averaged, plain / 3);
}

TEST_F(DriverCommands, DfuPinAndVersionTexts) {
  auto d = openBoard();
  // The pin level is a whole byte that is stored as sent, so 0xFF comes back as 0xFF and not as 1.
  EXPECT_EQ(d->command(kGroupAdc, kCmdDfuPinSet, Bytes{0xFF}).status, kStatusSuccess);
  auto pin = d->query(kGroupAdc, kCmdDfuPinGet);
  EXPECT_EQ(pin.out[0], kGroupAdc);
  EXPECT_EQ(pin.out[1], 0xFF);
  sim->setDfuPin(kSerial, 1);
  EXPECT_EQ(d->query(kGroupAdc, kCmdDfuPinGet).out[1], 1);

  sim->setDriverVersion(kSerial, "drv 9.8");
  auto drv = d->control(kIoctlDriverVersion, {}, 50);
  EXPECT_EQ(drv.status, kStatusSuccess);
  // The driver version is only as long as its text and the closing zero, 8 bytes here, although
  // the request allows 50. The firmware texts below come in a fixed field of 50 bytes after the
  // group byte.
  EXPECT_EQ(drv.out, (Bytes{'d', 'r', 'v', ' ', '9', '.', '8', 0}));

  const std::string full(50, 'F');  // fills the field: no terminating zero
  sim->setFirmwareVersion(kSerial, full);
  sim->setFirmwareText2(kSerial, "second");
  auto fw = d->query(kGroupSystem, kCmdFirmwareVersion);
  EXPECT_EQ(fw.out[0], kGroupSystem);
  EXPECT_EQ(std::string(fw.out.begin() + 1, fw.out.begin() + 51), full);
  auto fw2 = d->query(kGroupSystem, kCmdFirmwareText2);
  // The 6 characters are followed by 44 zeros up to the field's 50 bytes, so nothing of an
  // earlier, longer text shows through.
  EXPECT_EQ(std::string(fw2.out.begin() + 1, fw2.out.begin() + 51), std::string("second") + std::string(44, '\0'));

  // 50 characters are the limit, and one more is refused rather than cut off.
  EXPECT_THROW(sim->setFirmwareVersion(kSerial, std::string(51, 'x')), std::invalid_argument);
}

TEST_F(DriverCommands, BareRequestsAndUnknownCodes) {
  auto d = openBoard();
  EXPECT_EQ(d->control(kIoctlCancel).status, kStatusSuccess);
  EXPECT_EQ(d->control(kIoctlFifoInit).status, kStatusSuccess);
  // A control code the driver does not know fails, unlike an unknown query inside a known code,
  // which succeeds below.
  EXPECT_EQ(d->control(0x220008).status, kErrInvalidFunction);
  // An unknown query gets its group byte and zeros back.
  auto r = d->query(kGroupSystem, 0x77);
  EXPECT_EQ(r.status, kStatusSuccess);
  EXPECT_EQ(r.out, [] { Bytes b(64, 0); b[0] = kGroupSystem; return b; }());
  // A query reply never exceeds the capacity: too small a buffer fails.
  EXPECT_EQ(d->query(kGroupAdc, kCmdGetConfig, 20).status, kErrInvalidParameter);
}

TEST_F(DriverCommands, StatsRecordEveryRequestAndItsBytes) {
  auto d = openBoard();
  d->command(kGroupAdc, kCmdDfuPinSet, Bytes{0x42});
  d->query(kGroupAdc, kCmdGetConfig);
  d->query(kGroupAdc, kCmdAdcRead, 16);
  const auto s = stats();
  EXPECT_EQ(s.requests.at(kIoctlCommand).count, 1u);
  // The record holds the full packet with its zero padding, whereas a query is recorded as the two
  // bytes that were sent.
  EXPECT_EQ(s.requests.at(kIoctlCommand).last, packet(kGroupAdc, kCmdDfuPinSet, Bytes{0x42}));
  EXPECT_EQ(s.requests.at(kIoctlQuery).count, 2u);
  EXPECT_EQ(s.requests.at(kIoctlQuery).last, (Bytes{kGroupAdc, kCmdAdcRead}));
  // A control code that was never used has no entry at all, so it is looked up with count; at
  // would throw.
  EXPECT_EQ(s.requests.count(kIoctlFifoRead), 0u);
}

TEST_F(DriverCommands, PipeWriteOfResetCompletesWithAllItsBytesAndStopsTheConverter) {
  auto d = openBoard();
  const Bytes config = {0x11, 0x01, 0, 0, 0, 0, 0, 0, 0x64, 0};
  d->command(kGroupAdc, kCmdSetConfig, config);
  d->command(kGroupAdc, kCmdStart);
  // Without a converter already running, the later check that reset stopped it would prove
  // nothing.
  ASSERT_TRUE(stats().sampling);
  auto w = d->write(packet(kGroupAdc, kCmdReset));
  EXPECT_EQ(w.word(0), kStatusSuccess);
  // The second word of the reply is the number of bytes written, here the whole 64-byte packet.
  EXPECT_EQ(w.word(1), 64u);
  const auto s = stats();
  EXPECT_FALSE(s.sampling);
  EXPECT_EQ(s.config[0], 0x11);  // the configuration survives a reset
  EXPECT_EQ(s.writes.count, 1u);
  EXPECT_EQ(s.writes.last, packet(kGroupAdc, kCmdReset));
  d->cancel();  // nothing pending: ignored, no reply
  // A stray reply to the ignored cancel would turn up here, or be mistaken for the answer to the
  // control request that follows.
  EXPECT_FALSE(d->receive(100).has_value());
  EXPECT_EQ(d->control(kIoctlCancel).status, kStatusSuccess);
}

TEST_F(DriverCommands, StandByStopsSampling) {
  auto d = openBoard();
  d->command(kGroupAdc, kCmdStart);
  d->command(kGroupAdc, kCmdStandBy);
  const auto s = stats();
  EXPECT_FALSE(s.sampling);
  EXPECT_TRUE(s.standBy);
  // The Running bit in the configuration must agree with the statistics, as a client sees only the
  // former.
  EXPECT_EQ(d->query(kGroupAdc, kCmdGetConfig).out[2] & 0x80, 0);
}

TEST_F(DriverCommands, DfuModeReEnumeratesUnderTheDfuProductId) {
  auto d = openBoard();
  sim->setDfuPin(kSerial, 7);
  EXPECT_EQ(d->control(kIoctlCommand, packet(kGroupSystem, kCmdDfuMode)).status, kStatusSuccess);
  const std::string dfuPath = "\\\\?\\usb#VID_0483&PID_DF11#KX3A0017#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
  // The entry under the normal product ID is replaced by one under the DFU ID, and the connection
  // opened through the old path finds its device gone.
  EXPECT_FALSE(devEntry(path));
  EXPECT_TRUE(devEntry(dfuPath));
  EXPECT_EQ(d->query(kGroupAdc, kCmdGetConfig).status, kErrDeviceNotConnected);
  ASSERT_EQ(sim->list().size(), 1u);
  EXPECT_EQ(sim->list()[0].pid, kBoardDfuPid);

  // The DFU device's stats are the board's: the request that sent it there
  // is on record.
  const auto inDfu = stats();
  EXPECT_TRUE(inDfu.dfuMode);
  EXPECT_EQ(inDfu.requests.at(kIoctlCommand).count, 1u);
  EXPECT_EQ(inDfu.requests.at(kIoctlCommand).last, packet(kGroupSystem, kCmdDfuMode));
  EXPECT_EQ(inDfu.requests.count(kIoctlQuery), 0u);  // the query above found the board gone
  EXPECT_EQ(inDfu.opens, 1u);

  // Plugging the serial again brings the board back, its pin level and its
  // record kept.
  EXPECT_EQ(sim->plug({kSerial}), path);
  EXPECT_TRUE(devEntry(path));
  EXPECT_FALSE(devEntry(dfuPath));
  // Compared before the board is opened again, since the query that follows adds to the record.
  EXPECT_EQ(stats().requests, inDfu.requests);
  EXPECT_EQ(openBoard()->query(kGroupAdc, kCmdDfuPinGet).out[1], 7);
  // Only the pin query just made is counted; the one sent while the board was away left no trace.
  EXPECT_EQ(stats().requests.at(kIoctlQuery).count, 1u);
  EXPECT_EQ(stats().requests.at(kIoctlCommand).count, 1u);
  // The count runs on through DFU mode: one open before it and one for the pin query after it.
  EXPECT_EQ(stats().opens, 2u);

  // Unplugged and plugged again, it is a new board with a fresh record.
  ASSERT_TRUE(sim->unplug(kSerial));
  sim->plug({kSerial});
  EXPECT_TRUE(stats().requests.empty());
  EXPECT_EQ(stats().opens, 0u);
}

TEST_F(DriverCommands, ForeignDevicesAppearButAnswerNothing) {
  const std::string foreign = sim->plug({"MOUSE1", 0x046D, 0xC077, true});
  // The last argument asks for a lower-case path, which covers the IDs but leaves the serial as
  // given.
  EXPECT_EQ(foreign, "\\\\?\\usb#vid_046d&pid_c077#MOUSE1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
  EXPECT_TRUE(devEntry(foreign));
  auto d = connect();
  // Opening works as for any present device; only the requests made on it fail.
  ASSERT_EQ(d->open(foreign), kStatusSuccess);
  EXPECT_EQ(d->query(kGroupAdc, kCmdGetConfig).status, kErrGenFailure);
}

TEST_F(DriverCommands, PlugRejectsBadSerials) {
  EXPECT_THROW(sim->plug({kSerial}), std::invalid_argument);                 // already there
  // Serials are compared without case, as the paths made from them are when opened.
  EXPECT_THROW(sim->plug({"kx3a0017"}), std::invalid_argument);              // same, other case
  EXPECT_THROW(sim->plug({""}), std::invalid_argument);
  EXPECT_THROW(sim->plug({"a/b"}), std::invalid_argument);
  // The path is 65 characters plus the serial, and it is also the entry's file name. So 191
  // characters make 256, one too many, and 190 make exactly 255.
  EXPECT_THROW(sim->plug({std::string(191, 'S')}), std::invalid_argument);  // name over 255 bytes
  const std::string longest(190, 'S');
  EXPECT_EQ(sim->plug({longest}).size(), 255u);
  // Looks for the entry itself, to show that a name of the greatest length can really be created.
  EXPECT_TRUE(devEntry(sim->list().at(1).path));
  EXPECT_EQ(sim->plug({"S"}).size(), 66u);
}

}  // namespace
}  // namespace kavrix::test
