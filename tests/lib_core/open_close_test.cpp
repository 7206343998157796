// Opening and closing boards by index and by serial text.
#include <filesystem>
#include <fstream>

#include "library_fixture.hpp"

namespace kavrix::test {
namespace {

class OpenClose : public LibraryFixture {
 protected:
  // The slot state as Kavrix_GetSerialNo reports it.
  int state(uint8_t index) {
    char serial[10] = {};
    return api().Kavrix_GetSerialNo(index, serial);
  }
  bool driver_has_open(const std::string& serial) {
    const auto stats = sim().stats(serial);
    return stats && stats->open;
  }
  void wait_driver_closed(const std::string& serial) {
    ASSERT_TRUE(wait_board_closed(serial)) << serial << " still open at the driver";
  }
  // Board KX000001 opened in slot 0, unplugged while open, and plugged
  // again; this process has not closed it.
  void open_then_replug() {
    sim().plug(board("KX000001"));
    load_ready();
    ASSERT_EQ(api().Kavrix_OpenDevice(), 0);
    ASSERT_TRUE(sim().unplug("KX000001"));
    ASSERT_TRUE(wait_until([&] { return state(0) == DEV_NOT_EXIST; }));
    sim().plug(board("KX000001"));
  }
};

TEST_F(OpenClose, OpenDeviceTakesFreeBoardsInSlotOrder) {
  const std::string p0 = sim().plug(board("KX000001"));
  const std::string p1 = sim().plug(board("KX000002"));
  load_ready();
  EXPECT_EQ(api().Kavrix_OpenDevice(), 0);
  EXPECT_EQ(api().Kavrix_OpenDevice(), 1);
  EXPECT_EQ(api().Kavrix_OpenDevice(), 255);
  EXPECT_TRUE(driver_has_open("KX000001"));
  EXPECT_TRUE(driver_has_open("KX000002"));

  const auto lines = log_lines();
  const int first = find_line(lines, "Kavrix_OpenDevice++");
  ASSERT_GE(first, 0);
  const std::vector<std::string> expected = {
      "Kavrix_OpenDevice++", "DEV_EXIST_UNOPENED " + upper(p0), "dev index = 0 opened !", "Kavrix_OpenDevice--",
      "Kavrix_OpenDevice++", "DEV_EXIST_UNOPENED " + upper(p1), "dev index = 1 opened !", "Kavrix_OpenDevice--",
      "Kavrix_OpenDevice++", "Kavrix_OpenDevice--"};
  EXPECT_EQ(std::vector<std::string>(lines.begin() + first, lines.end()), expected);
}

// A board that the driver refuses (another program holds it) is skipped and
// stays present and unopened; the next one is opened.
TEST_F(OpenClose, RefusedBoardIsSkipped) {
  const std::string p0 = sim().plug(board("KX000001"));
  sim().plug(board("KX000002"));
  kavrix::sim::Fault refuse;
  refuse.kind = kavrix::sim::FaultKind::RefuseOpen;
  refuse.count = 0;  // until cleared
  sim().fault("KX000001", refuse);
  load_ready();
  EXPECT_EQ(api().Kavrix_OpenDevice(), 1);
  EXPECT_EQ(state(0), DEV_EXIST_UNOPENED);
  EXPECT_EQ(state(1), DEV_EXIST_OPENED);
  EXPECT_EQ(count_line(log_lines(), "DEV_EXIST_UNOPENED " + upper(p0)), 1);
  EXPECT_EQ(sim().stats("KX000001")->refusedOpens, 1u);

  // By serial: the refused open is logged with the text.
  EXPECT_EQ(api().Kavrix_OpenDeviceByNumber("KX000001"), 255);
  EXPECT_EQ(count_line(log_lines(), "INVALID_HANDLE_VALUE KX000001"), 1);
  EXPECT_EQ(state(0), DEV_EXIST_UNOPENED);
  // Once the other program lets go, the board opens.
  sim().clearFaults("KX000001");
  EXPECT_EQ(api().Kavrix_OpenDeviceByNumber("KX000001"), 0);
}

TEST_F(OpenClose, OpenByNumberOfAnOpenBoard) {
  const std::string path = sim().plug(board("KX000001"));
  load_ready();
  EXPECT_EQ(api().Kavrix_OpenDeviceByNumber("KX000001"), 0);
  EXPECT_EQ(api().Kavrix_OpenDeviceByNumber("KX000001"), 255);
  EXPECT_EQ(api().Kavrix_OpenDeviceByNumber("KX999999"), 255);
  const auto lines = log_lines();
  const int first = find_line(lines, "Kavrix_OpenDeviceByNumber++");
  ASSERT_GE(first, 0);
  const std::vector<std::string> expected = {
      "Kavrix_OpenDeviceByNumber++", "FindDevIndex++", "FindDevIndex--", "DEV_EXIST_UNOPENED " + upper(path),
      "dev index = 0 opened !", "Kavrix_OpenDeviceByNumber--",
      "Kavrix_OpenDeviceByNumber++", "FindDevIndex++", "FindDevIndex--", "KX000001 has opened",
      "Kavrix_OpenDeviceByNumber--",
      "Kavrix_OpenDeviceByNumber++", "FindDevIndex++", "FindDevIndex--", "Kavrix_OpenDeviceByNumber--"};
  EXPECT_EQ(std::vector<std::string>(lines.begin() + first, lines.end()), expected);
  EXPECT_EQ(sim().stats("KX000001")->opens, 1u);
}

TEST_F(OpenClose, CloseDeviceEdgeCases) {
  sim().plug(board("KX000001"));
  load_ready();
  // No device: nothing to do, the index is logged as given.
  EXPECT_EQ(api().Kavrix_CloseDevice(255), 1);
  EXPECT_EQ(api().Kavrix_CloseDevice(10), 1);
  auto lines = log_lines();
  EXPECT_EQ(lines[lines.size() - 4], "Kavrix[255] Kavrix_CloseDevice++");
  EXPECT_EQ(lines[lines.size() - 3], "Kavrix[255] Kavrix_CloseDevice--");
  EXPECT_EQ(lines[lines.size() - 2], "Kavrix[10] Kavrix_CloseDevice++");
  EXPECT_EQ(lines[lines.size() - 1], "Kavrix[10] Kavrix_CloseDevice--");

  ASSERT_EQ(api().Kavrix_OpenDevice(), 0);
  EXPECT_EQ(api().Kavrix_CloseDevice(0), 1);
  EXPECT_EQ(state(0), DEV_EXIST_UNOPENED);
  wait_driver_closed("KX000001");
  EXPECT_EQ(api().Kavrix_CloseDevice(0), 1);  // twice: changes nothing
  EXPECT_EQ(state(0), DEV_EXIST_UNOPENED);
  // Closed boards open again.
  EXPECT_EQ(api().Kavrix_OpenDevice(), 0);
  EXPECT_EQ(sim().stats("KX000001")->opens, 2u);
}

TEST_F(OpenClose, CloseByNumber) {
  sim().plug(board("KX000001"));
  load_ready();
  // Present but not open: logged, nothing changes.
  EXPECT_EQ(api().Kavrix_CloseDeviceByNumber("KX000001"), 1);
  EXPECT_EQ(count_line(log_lines(), "KX000001 has close"), 1);
  EXPECT_EQ(api().Kavrix_CloseDeviceByNumber("NOSUCH"), 1);
  EXPECT_EQ(count_line(log_lines(), "NOSUCH has close"), 0);

  ASSERT_EQ(api().Kavrix_OpenDeviceByNumber("KX000001"), 0);
  EXPECT_EQ(api().Kavrix_CloseDeviceByNumber("KX000001"), 1);
  EXPECT_EQ(state(0), DEV_EXIST_UNOPENED);
  wait_driver_closed("KX000001");
  EXPECT_EQ(count_line(log_lines(), "KX000001 has close"), 1);
  EXPECT_EQ(api().Kavrix_OpenDeviceByNumber("KX000001"), 0);
}

// Removed while open: the slot shows the board gone, the handle stays until
// the owner closes it by index (by serial it is not closed), and the state
// stays 0. Commands on it fail; the close releases the connection.
TEST_F(OpenClose, BoardRemovedWhileOpen) {
  sim().plug(board("KX000001"));
  load_ready();
  ASSERT_EQ(api().Kavrix_OpenDevice(), 0);
  EXPECT_EQ(driver_connections(), 1);
  ASSERT_TRUE(sim().unplug("KX000001"));
  ASSERT_TRUE(wait_until([&] { return state(0) == DEV_NOT_EXIST; }));
  uint16_t codes[8];
  EXPECT_EQ(api().Kavrix_ADCRead(0, codes), 0);
  EXPECT_EQ(api().Kavrix_CloseDeviceByNumber("KX000001"), 1);
  EXPECT_EQ(count_line(log_lines(), "KX000001 has close"), 1);
  EXPECT_EQ(api().Kavrix_CloseDevice(0), 1);
  EXPECT_EQ(driver_connections(), 0);
  EXPECT_EQ(state(0), DEV_NOT_EXIST);
  EXPECT_EQ(api().Kavrix_OpenDevice(), 255);

  // Back again: slot 0, present and unopened, and it opens.
  sim().plug(board("KX000001"));
  ASSERT_TRUE(wait_until([&] { return state(0) == DEV_EXIST_UNOPENED; }));
  EXPECT_EQ(api().Kavrix_OpenDevice(), 0);
  EXPECT_EQ(api().Kavrix_ADCRead(0, codes), 1);
}

// A board that comes back before its old owner closed it: the new open
// replaces the old handle, and the old connection is not left behind.
TEST_F(OpenClose, ReopenAfterReturnReplacesTheOldHandle) {
  ASSERT_NO_FATAL_FAILURE(open_then_replug());
  ASSERT_TRUE(wait_until([&] { return state(0) == DEV_EXIST_UNOPENED; }));
  ASSERT_EQ(api().Kavrix_OpenDevice(), 0);
  EXPECT_TRUE(wait_until([&] { return driver_connections() == 1; })) << driver_connections();
  uint16_t codes[8];
  EXPECT_EQ(api().Kavrix_ADCRead(0, codes), 1);
  EXPECT_EQ(api().Kavrix_CloseDevice(0), 1);
  wait_driver_closed("KX000001");
  EXPECT_EQ(driver_connections(), 0);
  EXPECT_EQ(state(0), DEV_EXIST_UNOPENED);
}

// The board comes back, but this time the driver refuses this process's
// open (another program was quicker): the connection to the board that
// left is released all the same.
TEST_F(OpenClose, RefusedReopenAfterReturnLeavesNoConnection) {
  ASSERT_NO_FATAL_FAILURE(open_then_replug());
  kavrix::sim::Fault refuse;
  refuse.kind = kavrix::sim::FaultKind::RefuseOpen;
  refuse.count = 0;
  sim().fault("KX000001", refuse);
  ASSERT_TRUE(wait_until([&] { return state(0) == DEV_EXIST_UNOPENED; }));
  EXPECT_EQ(api().Kavrix_OpenDevice(), 255);
  EXPECT_TRUE(wait_until([&] { return driver_connections() == 0; })) << driver_connections();
  EXPECT_EQ(api().Kavrix_CloseDevice(0), 1);
  EXPECT_EQ(driver_connections(), 0);
}

// A close lets go of the board at once, as closing a handle does: the
// board can be opened again right away, by this or by another program.
TEST_F(OpenClose, ReopensStraightAfterEachClose) {
  sim().plug(board("KX000001"));
  load();
  for (int round = 0; round < 100; ++round) {
    ASSERT_EQ(api().Kavrix_OpenDevice(), 0) << "round " << round;
    ASSERT_EQ(api().Kavrix_CloseDevice(0), 1);
  }
  EXPECT_EQ(sim().stats("KX000001")->opens, 100u);
}

// A board listed while no driver answers: the open fails like a refused
// one and the board stays present and unopened.
TEST_F(OpenClose, NoDriverAnswers) {
  stop_simulator();
  std::filesystem::create_directories(runtime_dir() + "/dev");
  const std::string path = R"(\\?\USB#VID_0483&PID_8001#KX000001#{A5DCBF10-6530-11D2-901F-00C04FB951ED})";
  std::ofstream(runtime_dir() + "/dev/" + path).put('\n');
  load_ready();
  EXPECT_EQ(count_line(log_lines(), "the 0 = " + path + ",status = 1"), 1);
  EXPECT_EQ(api().Kavrix_OpenDevice(), 255);
  EXPECT_EQ(api().Kavrix_OpenDeviceByNumber("KX000001"), 255);
  EXPECT_EQ(count_line(log_lines(), "INVALID_HANDLE_VALUE KX000001"), 1);
  EXPECT_EQ(state(0), DEV_EXIST_UNOPENED);
}

}  // namespace
}  // namespace kavrix::test
