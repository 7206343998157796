// The hot-plug monitor: arrivals and removals while the process runs, the
// callback, and a driver that goes away and comes back.
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gmock/gmock.h>

#include "library_fixture.hpp"

namespace kavrix::test {
namespace {

struct Event {
  uint8_t index;
  uint32_t event;
  int stateSeen;  // the slot state the callback read back from the library
  bool operator==(const Event&) const = default;
};

std::mutex g_mutex;
std::vector<Event> g_events;
const KavrixApi* g_api = nullptr;

void record(uint8_t index, uint32_t event) {
  // The table is already up to date when the callback runs, and the
  // callback may call into the library.
  char serial[10] = {};
  const int state = g_api->Kavrix_GetSerialNo != nullptr ? g_api->Kavrix_GetSerialNo(index, serial) : -1;
  std::lock_guard lock(g_mutex);
  g_events.push_back({index, event, state});
}

void PrintTo(const Event& e, std::ostream* os) {
  *os << "{" << int(e.index) << ", 0x" << std::hex << e.event << std::dec << ", state " << e.stateSeen << "}";
}

class Hotplug : public LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    std::lock_guard lock(g_mutex);
    g_events.clear();
  }
  void TearDown() override {
    LibraryFixture::TearDown();
    g_api = nullptr;
  }
  void load_with_callback() {
    load_ready();
    g_api = &api();
    ASSERT_EQ(api().Kavrix_SetUSBNotify(1, record), 0);
  }
  std::vector<Event> events() {
    std::lock_guard lock(g_mutex);
    return g_events;
  }
  bool wait_events(size_t n) {
    return wait_until([&] { return events().size() >= n; });
  }
  // The monitor handles events in order: once a later one is logged, every
  // earlier one has been handled completely.
  void wait_handled(int monitorRuns) { ASSERT_TRUE(wait_for_log_line("MonitoUSB--", monitorRuns)); }
};

constexpr uint32_t kPlugged = USB_DEVICE_PLUGGED;
constexpr uint32_t kRemoved = USB_DEVICE_REMOVED;

TEST_F(Hotplug, ArrivalAndRemovalWithCallback) {
  load_with_callback();
  const std::string p1 = sim().plug(board("KX000001"));
  ASSERT_TRUE(wait_events(1));
  EXPECT_EQ(events()[0], (Event{0, kPlugged, DEV_EXIST_UNOPENED}));
  wait_handled(1);  // the handler's last lines follow the callback
  const auto lines = log_lines();
  const int at = find_line(lines, "WM_DEVICECHANGE");
  ASSERT_GE(at, 0);
  const std::vector<std::string> arrival = {"WM_DEVICECHANGE",
                                            "MonitoUSB++",
                                            "DBT_DEVICEARRIVAL " + upper(p1),
                                            "Find a empty index = 0",
                                            "update dev[0] path = " + upper(p1),
                                            // the callback runs here, and reads the slot back
                                            "Kavrix[0] Kavrix_GetSerialNo++",
                                            "Kavrix[0] Kavrix_GetSerialNo--",
                                            "USB device pluged",
                                            "MonitoUSB--"};
  EXPECT_EQ(std::vector<std::string>(lines.begin() + at, lines.begin() + at + arrival.size()), arrival);

  sim().plug(board("KX000002"));
  ASSERT_TRUE(wait_events(2));
  EXPECT_EQ(events()[1], (Event{1, kPlugged, DEV_EXIST_UNOPENED}));

  ASSERT_TRUE(sim().unplug("KX000001"));
  ASSERT_TRUE(wait_events(3));
  EXPECT_EQ(events()[2], (Event{0, kRemoved, DEV_NOT_EXIST}));
  wait_handled(3);
  const auto after = log_lines();
  const int removal = find_line(after, "DBT_DEVICEREMOVECOMPLETE " + upper(p1));
  ASSERT_GE(removal, 0);
  EXPECT_EQ(after[removal - 2], "WM_DEVICECHANGE");
  EXPECT_EQ(after[removal - 1], "MonitoUSB++");
  EXPECT_EQ(after[removal + 1], "Kavrix[0] Kavrix_GetSerialNo++");
  EXPECT_EQ(after[removal + 2], "Kavrix[0] Kavrix_GetSerialNo--");
  EXPECT_EQ(after[removal + 3], "USB device removed");
  EXPECT_EQ(after[removal + 4], "MonitoUSB--");

  // Back again: the lowest slot in state 0, its old one.
  sim().plug(board("KX000001"));
  ASSERT_TRUE(wait_events(4));
  EXPECT_EQ(events()[3], (Event{0, kPlugged, DEV_EXIST_UNOPENED}));
  // Another board takes the lowest free slot.
  ASSERT_TRUE(sim().unplug("KX000002"));
  ASSERT_TRUE(wait_events(5));
  sim().plug(board("KX000003"));
  ASSERT_TRUE(wait_events(6));
  EXPECT_EQ(events()[4], (Event{1, kRemoved, DEV_NOT_EXIST}));
  EXPECT_EQ(events()[5], (Event{1, kPlugged, DEV_EXIST_UNOPENED}));
  EXPECT_EQ(api().Kavrix_OpenDeviceByNumber("KX000003"), 1);
}

TEST_F(Hotplug, ForeignDeviceIsLoggedOnly) {
  load_with_callback();
  kavrix::sim::BoardIdentity stick = board("STICK001");
  stick.vid = 0x0781;
  stick.pid = 0x5567;
  const std::string path = sim().plug(stick);
  wait_handled(1);
  const auto lines = log_lines();
  const int at = find_line(lines, "DBT_DEVICEARRIVAL " + upper(path));
  ASSERT_GE(at, 0);
  EXPECT_EQ(lines[at + 1], "USB device pluged");
  EXPECT_EQ(lines[at + 2], "MonitoUSB--");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(api().Kavrix_OpenDevice(), 255);
  // Its removal finds no slot.
  ASSERT_TRUE(sim().unplug("STICK001"));
  wait_handled(2);
  const auto after = log_lines();
  const int removal = find_line(after, "DBT_DEVICEREMOVECOMPLETE " + upper(path));
  ASSERT_GE(removal, 0);
  EXPECT_EQ(after[removal + 1], "USB device removed");
  EXPECT_TRUE(events().empty());
}

// All ten slots in use: the eleventh board is not entered, nothing is
// written beyond the table, a line says so and no callback is called.
TEST_F(Hotplug, ArrivalWithEverySlotTaken) {
  for (int i = 0; i < 10; ++i) sim().plug(board("KX00000" + std::to_string(i)));
  load_with_callback();
  const std::string path = sim().plug(board("KX0000XX"));
  wait_handled(1);
  const auto lines = log_lines();
  const int at = find_line(lines, "DBT_DEVICEARRIVAL " + upper(path));
  ASSERT_GE(at, 0);
  EXPECT_EQ(lines[at + 1], "No empty index, the device is not entered");
  EXPECT_EQ(lines[at + 2], "USB device pluged");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(api().Kavrix_OpenDeviceByNumber("KX0000XX"), 255);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(api().Kavrix_OpenDevice(), i);
  EXPECT_EQ(api().Kavrix_OpenDevice(), 255);
}

TEST_F(Hotplug, NullCallbackStopsNotifications) {
  load_with_callback();
  sim().plug(board("KX000001"));
  ASSERT_TRUE(wait_events(1));
  ASSERT_EQ(api().Kavrix_SetUSBNotify(1, nullptr), 0);
  sim().plug(board("KX000002"));
  wait_handled(2);
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(api().Kavrix_OpenDeviceByNumber("KX000002"), 1);  // the table still follows
}

// The driver goes away (its boards and dev/ with them) and comes back: the
// monitor follows both.
TEST_F(Hotplug, DriverGoesAwayAndComesBack) {
  sim().plug(board("KX000001"));
  sim().plug(board("KX000002"));
  load_with_callback();
  stop_simulator();
  std::filesystem::remove_all(runtime_dir() + "/dev");
  ASSERT_TRUE(wait_events(2));
  const auto removals = events();
  EXPECT_THAT(std::vector<Event>(removals.begin(), removals.begin() + 2),
              ::testing::UnorderedElementsAre(Event{0, kRemoved, DEV_NOT_EXIST}, Event{1, kRemoved, DEV_NOT_EXIST}));

  start_simulator();
  sim().plug(board("KX000002"));
  ASSERT_TRUE(wait_events(3));
  EXPECT_EQ(events()[2], (Event{0, kPlugged, DEV_EXIST_UNOPENED}));
  EXPECT_EQ(api().Kavrix_OpenDevice(), 0);
  EXPECT_EQ(sim().stats("KX000002")->opens, 1u);
}

// dev/ taken away whole (renamed with its entries) and put back: each entry
// leaves and comes back.
TEST_F(Hotplug, DevFolderRenamedAwayAndBack) {
  stop_simulator();
  const std::string dev = runtime_dir() + "/dev";
  std::filesystem::create_directories(dev);
  const std::string path = R"(\\?\USB#VID_0483&PID_8001#KX000001#{A5DCBF10-6530-11D2-901F-00C04FB951ED})";
  std::ofstream(dev + "/" + path).put('\n');
  load_with_callback();
  std::filesystem::rename(dev, runtime_dir() + "/dev.away");
  ASSERT_TRUE(wait_events(1));
  EXPECT_EQ(events()[0], (Event{0, kRemoved, DEV_NOT_EXIST}));
  // Changes inside the folder while it is away are not seen.
  std::ofstream(runtime_dir() + "/dev.away/" + path + "2").put('\n');
  std::filesystem::rename(runtime_dir() + "/dev.away", dev);
  ASSERT_TRUE(wait_events(3));
  EXPECT_EQ(events()[1], (Event{0, kPlugged, DEV_EXIST_UNOPENED}));
  EXPECT_EQ(events()[2], (Event{1, kPlugged, DEV_EXIST_UNOPENED}));
  // Entries made under a hidden name are seen when renamed into place.
  std::ofstream(dev + "/.partial").put('\n');
  std::filesystem::rename(dev + "/.partial", dev + "/" + path + "3");
  ASSERT_TRUE(wait_events(4));
  EXPECT_EQ(events()[3], (Event{2, kPlugged, DEV_EXIST_UNOPENED}));
  EXPECT_EQ(count_line(log_lines(), "DBT_DEVICEARRIVAL .PARTIAL"), 0);
}

}  // namespace
}  // namespace kavrix::test
