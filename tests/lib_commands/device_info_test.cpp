// Version texts by selector and serial texts cut from the slots' paths.
#include <kavrix/driver_protocol.hpp>

#include <cstring>

#include "command_fixture.hpp"

namespace kavrix::test {
namespace {

namespace p = kavrix::proto;

class DeviceInfo : public CommandFixture {
 protected:
  // Returns the rest of the first log line that starts with the key. If there is none, the text
  // names the missing key, so the comparison that uses it fails with a readable message.
  std::string banner_value(const std::string& key) {
    for (const auto& l : log_lines()) {
      if (l.rfind(key, 0) == 0) return l.substr(key.size());
    }
    return "<no " + key + ">";
  }
};

TEST_F(DeviceInfo, LibraryVersionNeedsNoBoardAndAnyIndex) {
  // The date and time come from the library's own log lines, because the test is compiled
  // separately and its own build time could differ.
  const std::string build = "KavrixIO_DLL_V04;" + banner_value("BUILD_DATE: ") + " " + banner_value("BUILD_TIME: ");
  Outputs out;
  mark();
  // Index 255 is refused for the other selectors but accepted for selector 0, and the log line
  // carries it unchanged.
  EXPECT_EQ(api().Kavrix_GetVersion(255, 0, reinterpret_cast<char*>(out.bytes.data())), 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.bytes.data())), build);
  EXPECT_EQ(out.bytes[build.size()], 0) << "terminated";
  expect_lines(new_lines(),
               {entry_line(255, "Kavrix_GetVersion"), "Kavrix[255] DLL = " + build, exit_line(255, "Kavrix_GetVersion")});
  EXPECT_EQ(total_requests(), 0u);
}

TEST_F(DeviceInfo, SelectorsAboveThreeSendAndWriteNothing) {
  for (const int selector : {4, 5, 255}) {
    SCOPED_TRACE(selector);
    Outputs out;
    mark();
    // The call fails, yet both trace lines are still expected with nothing between them.
    EXPECT_EQ(api().Kavrix_GetVersion(index_, static_cast<uint8_t>(selector), reinterpret_cast<char*>(out.bytes.data())), 0);
    EXPECT_TRUE(out.untouched());
    expect_lines(new_lines(), {entry_line(0, "Kavrix_GetVersion"), exit_line(0, "Kavrix_GetVersion")});
  }
  EXPECT_EQ(total_requests(), 0u);
}

TEST_F(DeviceInfo, TextsOfFiftyBytesReachTheCallerWithoutTerminatorAndShowAtMostFifty) {
  // 3 + 46 + 1 = 50 bytes. The distinct last character shows that the fiftieth byte arrives too.
  const std::string full50 = "FW-" + std::string(46, 'x') + "!";  // 50 bytes, no zero
  const std::string drv50 = "DRV" + std::string(46, 'y') + "?";
  ASSERT_EQ(full50.size(), 50u);
  sim().setDriverVersion(kSerial, drv50);
  sim().setFirmwareVersion(kSerial, full50);
  sim().setFirmwareText2(kSerial, "second text");
  struct Row {
    uint8_t selector;
    std::string text;      // the bytes the caller gets
    size_t delivered;      // how many bytes the call writes
    std::string logLine;   // between entry and exit; empty: none
  };
  // Selector 3 delivers 11 characters of text and 39 zeros, again 50 bytes, and expects no log
  // line of its own.
  const std::vector<Row> rows = {
      {1, drv50, 50, "Kavrix[0] SYS = " + drv50},
      {2, full50, 50, "Kavrix[0] MCU = " + full50},
      {3, std::string("second text") + std::string(39, '\0'), 50, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(int(row.selector));
    Outputs out;
    mark();
    EXPECT_EQ(api().Kavrix_GetVersion(index_, row.selector, reinterpret_cast<char*>(out.bytes.data())), 1);
    // The length is given explicitly because a full text has no zero to stop at; reading it as a C
    // string would run on into the fill.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.bytes.data()), row.delivered), row.text);
    for (size_t i = row.delivered; i < out.bytes.size(); ++i) ASSERT_EQ(out.bytes[i], Outputs::kFill) << i;
    std::vector<std::string> expected = {entry_line(0, "Kavrix_GetVersion")};
    if (!row.logLine.empty()) expected.push_back(row.logLine);
    expected.push_back(exit_line(0, "Kavrix_GetVersion"));
    expect_lines(new_lines(), expected);
  }
}

// Several boards, none opened at load.
class SerialNumbers : public LibraryFixture {};

// Slot order follows the paths as plugged, not their upper-case form: lower-case l sorts after
// upper-case L, so lc9b0001 lands in slot 3. Sorted in upper case, LC9B0001 would come before
// LONGSERIAL99 and take slot 2.
TEST_F(SerialNumbers, CutFromEachSlotsPathWithTheSlotsState) {
  // Slots fill in byte order of the interface paths, so by serial here.
  const std::vector<std::pair<std::string, std::string>> boards = {
      {"AB12", "AB12#{A5"},            // short: the path goes on after it
      {"KX3A0017", "KX3A0017"},
      {"LONGSERIAL99", "LONGSERI"},    // long: its first 8
      {"lc9b0001", "LC9B0001"},        // the table keeps paths upper case
  };
  for (const auto& b : boards) sim().plug(board(b.first));
  load();
  // Opens slot 1 only, so one pass of the loop expects the opened state and the others the
  // unopened one.
  ASSERT_EQ(api().Kavrix_OpenDeviceByNumber("KX3A0017"), 1);

  for (uint8_t i = 0; i < boards.size(); ++i) {
    SCOPED_TRACE(boards[i].first);
    char buffer[15];
    std::memset(buffer, 0x55, sizeof buffer);
    EXPECT_EQ(api().Kavrix_GetSerialNo(i, buffer), i == 1 ? DEV_EXIST_OPENED : DEV_EXIST_UNOPENED);
    // Eight characters are compared whatever the serial's length; the call then writes two zeros,
    // and bytes 10 to 14 must keep the 0x55 fill.
    EXPECT_EQ(std::string(buffer, 8), boards[i].second);
    EXPECT_EQ(buffer[8], 0);
    EXPECT_EQ(buffer[9], 0);
    for (size_t k = 10; k < sizeof buffer; ++k) EXPECT_EQ(buffer[k], 0x55) << k;
  }
}

TEST_F(SerialNumbers, EmptySlotAndIndexesBeyondTheTable) {
  sim().plug(board("KX3A0017"));
  // Unlike the test above, this one compares log lines, so it waits for the monitor's first lines
  // before counting.
  load_ready();
  struct Row {
    uint8_t index;
    bool zeroed;  // bytes 0 to 9 zero; else the buffer is untouched
  };
  // With one board in slot 0, index 5 is an empty slot inside the table, while 10 and 255 lie
  // beyond it. All three return DEV_NOT_EXIST, so only the buffer tells the cases apart.
  for (const Row row : {Row{5, true}, Row{10, false}, Row{255, false}}) {
    SCOPED_TRACE(int(row.index));
    char buffer[15];
    std::memset(buffer, 0x55, sizeof buffer);
    // This fixture has no mark(), so the test remembers the log's length itself.
    const auto before = log_lines().size();
    EXPECT_EQ(api().Kavrix_GetSerialNo(row.index, buffer), DEV_NOT_EXIST);
    // For index 5, byte 9 must be 0 and byte 10 still 0x55; for index 10, byte 9 must be 0x55 as
    // well.
    for (size_t k = 0; k < sizeof buffer; ++k) EXPECT_EQ(buffer[k], row.zeroed && k < 10 ? 0 : 0x55) << k;
    const auto lines = log_lines();
    expect_lines(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
                 {entry_line(row.index, "Kavrix_GetSerialNo"), exit_line(row.index, "Kavrix_GetSerialNo")});
  }
}

}  // namespace
}  // namespace kavrix::test
