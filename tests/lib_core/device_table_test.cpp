// The shared device table: the first enumeration, the lookup by serial
// text, and the table file itself.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "library_fixture.hpp"

namespace kavrix::test {
namespace {

class DeviceTable : public LibraryFixture {
 protected:
  std::string enumerated(int index, const std::string& path) {
    return "the " + std::to_string(index) + " = " + upper(path) + ",status = 1";
  }
};

TEST_F(DeviceTable, TwoBoardsEnterInThePlatformsOrder) {
  // Plugged in the opposite order: the platform lists by name.
  const std::string second = sim().plug(board("KX000002"));
  const std::string first = sim().plug(board("KX000001"));
  load_ready();
  const auto lines = log_lines();
  EXPECT_EQ(count_line(lines, enumerated(0, first)), 1);
  EXPECT_EQ(count_line(lines, enumerated(1, second)), 1);
  const int enumeration = find_line(lines, "USB2InterfaceEnumerateDevices++");
  EXPECT_EQ(find_line(lines, enumerated(0, first)), enumeration + 1);
  EXPECT_EQ(find_line(lines, enumerated(1, second)), enumeration + 2);
  EXPECT_EQ(find_line(lines, "USB2InterfaceEnumerateDevices--"), enumeration + 3);
  EXPECT_EQ(api().Kavrix_OpenDeviceByNumber("KX000002"), 1);
  EXPECT_EQ(api().Kavrix_OpenDeviceByNumber("KX000001"), 0);
}

TEST_F(DeviceTable, LowerCaseVendorPartMatchesAndIsStoredUpperCase) {
  kavrix::sim::BoardIdentity identity = board("KX0000AB");
  identity.lowerCase = true;
  const std::string path = sim().plug(identity);
  ASSERT_NE(path.find("vid_0483&pid_8001"), std::string::npos) << path;
  load_ready();
  EXPECT_EQ(count_line(log_lines(), enumerated(0, path)), 1);
  EXPECT_EQ(api().Kavrix_OpenDevice(), 0);
  EXPECT_EQ(count_line(log_lines(), "DEV_EXIST_UNOPENED " + upper(path)), 1);
}

TEST_F(DeviceTable, ForeignDeviceIsNeverEntered) {
  kavrix::sim::BoardIdentity foreign = board("FOREIGN1");
  foreign.vid = 0x1234;
  foreign.pid = 0x5678;
  sim().plug(foreign);
  kavrix::sim::BoardIdentity otherProduct = board("FOREIGN2");
  otherProduct.pid = 0x8002;
  sim().plug(otherProduct);
  const std::string ours = sim().plug(board("KX000001"));
  load_ready();
  const auto lines = log_lines();
  EXPECT_EQ(count_line(lines, enumerated(0, ours)), 1);
  for (const auto& line : lines) EXPECT_EQ(line.find("FOREIGN"), std::string::npos) << line;
  EXPECT_EQ(api().Kavrix_OpenDeviceByNumber("FOREIGN1"), 255);
  EXPECT_EQ(api().Kavrix_OpenDeviceByNumber("FOREIGN2"), 255);
  EXPECT_EQ(count_line(log_lines(), "FOREIGN1 has opened"), 0);
}

TEST_F(DeviceTable, ElevenBoardsFillTenSlots) {
  std::vector<std::string> paths;
  for (int i = 0; i <= 10; ++i) {
    char serial[16];
    std::snprintf(serial, sizeof serial, "KX%06d", i);
    paths.push_back(sim().plug(board(serial)));
  }
  load_ready();
  const auto lines = log_lines();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(count_line(lines, enumerated(i, paths[i])), 1) << i;
  EXPECT_EQ(count_line(lines, "the 10 = " + upper(paths[10]) + ",status = 1"), 0);
  EXPECT_EQ(api().Kavrix_OpenDeviceByNumber("KX000010"), 255);
  EXPECT_EQ(count_line(log_lines(), "KX000010 has opened"), 0);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(api().Kavrix_OpenDevice(), i);
  EXPECT_EQ(api().Kavrix_OpenDevice(), 255);
}

// The lookup by text, seen through the functions that use it: the first
// slot whose upper-case path contains the text unchanged.
TEST_F(DeviceTable, LookupByText) {
  sim().plug(board("KX00000A"));
  sim().plug(board("KX00000B"));
  load_ready();
  struct Case {
    const char* text;
    uint8_t index;
  };
  const Case cases[] = {
      {"KX00000B", 1},
      {"kx00000b", 255},  // not converted: lower case finds nothing
      {"", 0},            // the empty text is in every path
      {"PID_8001", 0},    // in both paths: the lower slot
      {"KX00000A", 0},
      {"NOSUCHSERIAL", 255},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(api().Kavrix_OpenDeviceByNumber(c.text), c.index) << "text \"" << c.text << "\"";
    EXPECT_EQ(api().Kavrix_CloseDeviceByNumber(c.text), 1);
    // (Reopening at once is the subject of another test.)
    ASSERT_TRUE(wait_board_closed("KX00000A") && wait_board_closed("KX00000B"));
  }
  const auto lines = log_lines();
  EXPECT_EQ(count_line(lines, "kx00000b has opened"), 0);
  EXPECT_EQ(count_line(lines, "NOSUCHSERIAL has opened"), 0);
  EXPECT_EQ(count_line(lines, "FindDevIndex++"), 12);
  EXPECT_EQ(count_line(lines, "FindDevIndex--"), 12);

  // A text found in an open slot stops the search there: later slots that
  // also contain it are not tried.
  ASSERT_EQ(api().Kavrix_OpenDeviceByNumber("KX00000A"), 0);
  EXPECT_EQ(api().Kavrix_OpenDeviceByNumber("PID_8001"), 255);
  EXPECT_EQ(count_line(log_lines(), "PID_8001 has opened"), 1);

  // A null text finds nothing and breaks nothing.
  EXPECT_EQ(api().Kavrix_OpenDeviceByNumber(nullptr), 255);
  EXPECT_EQ(api().Kavrix_CloseDeviceByNumber(nullptr), 1);
}

TEST_F(DeviceTable, LookupFindsARemovedBoardByItsOldPath) {
  sim().plug(board("KX00000A"));
  sim().plug(board("KX00000B"));
  load_ready();
  ASSERT_TRUE(sim().unplug("KX00000A"));
  ASSERT_TRUE(wait_for_log_line("USB device removed"));
  EXPECT_EQ(api().Kavrix_OpenDeviceByNumber("KX00000A"), 255);
  EXPECT_EQ(count_line(log_lines(), "KX00000A has opened"), 1);
}

TEST_F(DeviceTable, TableFileIsPrivateAndGoesWithTheLastProcess) {
  load();
  const std::string table = runtime_dir() + "/table";
  struct stat st {};
  ASSERT_EQ(::stat(table.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  ASSERT_TRUE(unload());
  EXPECT_FALSE(std::filesystem::exists(table));
}

// A table left behind by a process that crashed is not taken for live: the
// next first process starts a fresh one and enumerates.
TEST_F(DeviceTable, LeftOverTableIsStartedAfresh) {
  {
    std::ofstream stale(runtime_dir() + "/table", std::ios::binary);
    const std::string junk(8192, '\xff');
    stale << junk;
  }
  const std::string path = sim().plug(board("KX000001"));
  load_ready();
  EXPECT_EQ(count_line(log_lines(), enumerated(0, path)), 1);
  EXPECT_EQ(count_line(log_lines(), "USB2InterfaceEnumerateDevices--"), 1);
  EXPECT_EQ(api().Kavrix_OpenDevice(), 0);
}

// A runtime directory that others can write is refused: the process works
// alone on an empty table and opens nothing found there.
TEST_F(DeviceTable, RuntimeDirectoryWritableByOthersIsRefused) {
  sim().plug(board("KX000001"));
  ASSERT_EQ(::chmod(runtime_dir().c_str(), 0777), 0);
  load_ready();
  const auto lines = log_lines();
  bool refused = false;
  for (const auto& line : lines) refused |= line.find("refused: writable by others") != std::string::npos;
  EXPECT_TRUE(refused) << ::testing::PrintToString(lines);
  EXPECT_EQ(count_line(lines, "RegisterUSBMonitor fail"), 1);
  EXPECT_EQ(count_line(lines, "can't find usb device!!!"), 1);
  EXPECT_EQ(api().Kavrix_OpenDevice(), 255);
  EXPECT_FALSE(std::filesystem::exists(runtime_dir() + "/table"));
  ::chmod(runtime_dir().c_str(), 0700);
}

}  // namespace
}  // namespace kavrix::test
