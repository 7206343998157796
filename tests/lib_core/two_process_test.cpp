// Two processes on one table: real child processes (the probe program)
// beside the test process, both with the library loaded.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <filesystem>
#include <future>

#include "library_fixture.hpp"
#include "probe.hpp"
#include "table/table_layout.hpp"

namespace kavrix::test {
namespace {

std::mutex g_mutex;
std::vector<std::pair<int, uint32_t>> g_events;

void record(uint8_t index, uint32_t event) {
  std::lock_guard lock(g_mutex);
  g_events.emplace_back(index, event);
}

class TwoProcesses : public LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    std::lock_guard lock(g_mutex);
    g_events.clear();
  }
  std::unique_ptr<Probe> start_probe(const std::string& name = "child") {
    auto probe = std::make_unique<Probe>(make_dir(name));
    EXPECT_TRUE(probe->load());
    return probe;
  }
  int state(uint8_t index) {
    char serial[10] = {};
    return api().Kavrix_GetSerialNo(index, serial);
  }
  std::vector<std::pair<int, uint32_t>> events() {
    std::lock_guard lock(g_mutex);
    return g_events;
  }
  void wait_driver_closed(const std::string& serial) { ASSERT_TRUE(wait_board_closed(serial)) << serial; }
};

// The second process runs no enumeration and sees the table as the first
// left it, a board opened there in state 2.
TEST_F(TwoProcesses, SecondProcessSharesTheFirstOnesTable) {
  sim().plug(board("KX000001"));
  sim().plug(board("KX000002"));
  load_ready();
  ASSERT_EQ(api().Kavrix_OpenDevice(), 0);

  auto probe = start_probe();
  const auto lines = probe->log_lines();
  EXPECT_EQ(count_line(lines, "USB2InterfaceEnumerateDevices++"), 1);
  EXPECT_EQ(count_line(lines, "USB2InterfaceEnumerateDevices--"), 0);
  EXPECT_EQ(find_line(lines, "USB2InterfaceEnumerateDevices++") + 1, find_line(lines, "RegisterUSBMonitor--"));
  EXPECT_EQ(probe->number("state 0"), DEV_EXIST_OPENED);
  EXPECT_EQ(probe->number("state 1"), DEV_EXIST_UNOPENED);
  EXPECT_EQ(probe->number("open"), 1);  // the first process's board is skipped
  EXPECT_EQ(state(1), DEV_EXIST_OPENED);
  EXPECT_EQ(api().Kavrix_OpenDevice(), 255);
  EXPECT_EQ(probe->number("openby KX000001"), 255);
  EXPECT_EQ(count_line(probe->log_lines(), "KX000001 has opened"), 1);
}

// A close in a process that did not open the board changes nothing, and
// the opener's connection keeps working.
TEST_F(TwoProcesses, CloseOfAnotherProcesssBoardChangesNothing) {
  sim().plug(board("KX000001"));
  load_ready();
  auto probe = start_probe();
  ASSERT_EQ(probe->number("open"), 0);
  EXPECT_EQ(api().Kavrix_CloseDevice(0), 1);
  EXPECT_EQ(api().Kavrix_CloseDeviceByNumber("KX000001"), 1);
  EXPECT_EQ(state(0), DEV_EXIST_OPENED);
  EXPECT_EQ(probe->number("state 0"), DEV_EXIST_OPENED);
  EXPECT_TRUE(sim().stats("KX000001")->open);
  // The owner closes it; now it is free for everyone.
  EXPECT_EQ(probe->number("close 0"), 1);
  EXPECT_EQ(state(0), DEV_EXIST_UNOPENED);
  wait_driver_closed("KX000001");
  EXPECT_EQ(api().Kavrix_OpenDevice(), 0);
}

// Both processes hear a plug-in once, with the same index; one of them
// enters the board, the other finds it entered.
TEST_F(TwoProcesses, EachCallbackHearsEachEventOnce) {
  load_ready();
  ASSERT_EQ(api().Kavrix_SetUSBNotify(1, record), 0);
  auto probe = start_probe();
  ASSERT_EQ(probe->number("notify"), 0);

  const std::string path = upper(sim().plug(board("KX000001")));
  ASSERT_TRUE(probe->wait_events(1));
  ASSERT_TRUE(wait_until([&] { return events().size() >= 1; }));
  // A later event handled by both marks the end of the first one's handling.
  kavrix::sim::BoardIdentity marker = board("MARKER01");
  marker.vid = 0x1234;
  sim().plug(marker);
  ASSERT_TRUE(wait_for_log_line("MonitoUSB--", 2));
  ASSERT_TRUE(probe->wait_for_log_line("MonitoUSB--", 2));
  EXPECT_EQ(events(), (std::vector<std::pair<int, uint32_t>>{{0, USB_DEVICE_PLUGGED}}));
  EXPECT_EQ(probe->number("state 0"), DEV_EXIST_UNOPENED);  // flushes the probe's output
  EXPECT_EQ(probe->events(), (std::vector<std::pair<int, uint32_t>>{{0, USB_DEVICE_PLUGGED}}));

  const std::string entered = "update dev[0] path = " + path;
  const std::string found = "Find a existed index = 0";
  const auto ours = log_lines();
  const auto theirs = probe->log_lines();
  EXPECT_EQ(count_line(ours, entered) + count_line(theirs, entered), 1);
  EXPECT_EQ(count_line(ours, found) + count_line(theirs, found), 1);
  EXPECT_EQ(count_line(ours, entered) + count_line(ours, found), 1);

  ASSERT_TRUE(sim().unplug("KX000001"));
  ASSERT_TRUE(probe->wait_events(2));
  ASSERT_TRUE(wait_until([&] { return events().size() >= 2; }));
  EXPECT_EQ(events()[1], (std::pair<int, uint32_t>{0, USB_DEVICE_REMOVED}));
  EXPECT_EQ(probe->events()[1], (std::pair<int, uint32_t>{0, USB_DEVICE_REMOVED}));
}

// A board that one process entered and opened before another process's
// handler ran is found there, not entered a second time; its removal then
// leaves no ghost behind.
TEST_F(TwoProcesses, ArrivalOfABoardAlreadyOpenedElsewhere) {
  load_ready();
  ASSERT_EQ(api().Kavrix_SetUSBNotify(1, record), 0);
  auto probe = start_probe();
  ASSERT_EQ(probe->number("notify"), 0);
  ASSERT_EQ(probe->number("hold"), 0);  // the probe's monitor stops in its next callback

  sim().plug(board("KX000001"));
  ASSERT_TRUE(probe->wait_events(1));  // held inside this callback now
  const std::string path = upper(sim().plug(board("KX000002")));
  ASSERT_TRUE(wait_until([&] { return events().size() >= 2; }));
  ASSERT_EQ(api().Kavrix_OpenDeviceByNumber("KX000002"), 1);
  ASSERT_EQ(probe->number("release"), 0);
  ASSERT_TRUE(probe->wait_events(2));
  EXPECT_EQ(probe->events()[1], (std::pair<int, uint32_t>{1, USB_DEVICE_PLUGGED}));
  ASSERT_TRUE(probe->wait_for_log_line("MonitoUSB--", 2));
  EXPECT_EQ(count_line(probe->log_lines(), "Find a existed index = 1"), 1);
  EXPECT_EQ(count_line(probe->log_lines(), "update dev[2] path = " + path), 0);
  for (uint8_t i = 2; i < 10; ++i) EXPECT_EQ(state(i), DEV_NOT_EXIST) << int(i);

  ASSERT_TRUE(sim().unplug("KX000002"));
  ASSERT_TRUE(probe->wait_events(3));
  EXPECT_EQ(state(1), DEV_NOT_EXIST);
  EXPECT_EQ(probe->number("openby KX000002"), 255);
  EXPECT_EQ(probe->number("state 1"), DEV_NOT_EXIST);
}

// A process that falls behind handles the removal and arrival of a board
// after the board came back and another process opened it: those events
// are old news, and the board stays open where it is. Nor does a third
// open, refused by the driver, take the board from the process holding it.
TEST_F(TwoProcesses, OldEventsOfALaggingProcessLeaveAnOpenBoardAlone) {
  load_ready();
  auto slow = start_probe("slow");
  ASSERT_EQ(slow->number("notify"), 0);
  ASSERT_EQ(slow->number("hold"), 0);  // its monitor stops in its next callback

  sim().plug(board("KX000001"));
  ASSERT_TRUE(slow->wait_events(1));  // held inside the first arrival
  ASSERT_TRUE(sim().unplug("KX000001"));
  ASSERT_TRUE(wait_until([&] { return state(0) == DEV_NOT_EXIST; }));
  sim().plug(board("KX000001"));
  ASSERT_TRUE(wait_until([&] { return state(0) == DEV_EXIST_UNOPENED; }));
  ASSERT_EQ(api().Kavrix_OpenDevice(), 0);

  ASSERT_EQ(slow->number("release"), 0);
  ASSERT_TRUE(slow->wait_for_log_line("MonitoUSB--", 3));
  EXPECT_EQ(state(0), DEV_EXIST_OPENED);
  EXPECT_EQ(slow->number("state 0"), DEV_EXIST_OPENED);
  EXPECT_EQ(slow->number("open"), 255);  // taken, so not even tried
  EXPECT_EQ(slow->number("openby KX000001"), 255);
  EXPECT_EQ(sim().stats("KX000001")->refusedOpens, 0u);
  EXPECT_EQ(state(0), DEV_EXIST_OPENED);
  uint16_t codes[8];
  EXPECT_EQ(api().Kavrix_ADCRead(0, codes), 1);
  // Its callback heard each event once, in order.
  EXPECT_EQ(slow->number("state 1"), DEV_NOT_EXIST);  // flushes the probe's output
  EXPECT_EQ(slow->events(), (std::vector<std::pair<int, uint32_t>>{
                                {0, USB_DEVICE_PLUGGED}, {0, USB_DEVICE_REMOVED}, {0, USB_DEVICE_PLUGGED}}));

  // The one that holds it closes it; then it is free for everyone.
  EXPECT_EQ(api().Kavrix_CloseDevice(0), 1);
  EXPECT_EQ(slow->number("state 0"), DEV_EXIST_UNOPENED);
  EXPECT_EQ(slow->number("open"), 0);
}

// A board this process had open leaves and comes back, and another process
// opens it first: the connection to the board that left is released here,
// though this process can no longer close that slot.
TEST_F(TwoProcesses, BoardThatCameBackToAnotherOpenerLeavesNoConnectionHere) {
  sim().plug(board("KX000001"));
  load_ready();
  auto probe = start_probe();
  ASSERT_EQ(api().Kavrix_OpenDevice(), 0);
  EXPECT_EQ(driver_connections(), 1);
  ASSERT_TRUE(sim().unplug("KX000001"));
  ASSERT_TRUE(wait_until([&] { return state(0) == DEV_NOT_EXIST; }));
  sim().plug(board("KX000001"));
  ASSERT_TRUE(wait_until([&] { return probe->number("state 0") == DEV_EXIST_UNOPENED; }));
  ASSERT_EQ(probe->number("open"), 0);
  EXPECT_TRUE(wait_until([&] { return driver_connections() == 0; })) << driver_connections();
  EXPECT_EQ(api().Kavrix_CloseDevice(0), 1);  // the probe's now: changes nothing
  EXPECT_EQ(state(0), DEV_EXIST_OPENED);
  EXPECT_EQ(driver_connections(), 0);
}

// A process that dies with a board open leaves a slot that reads as
// unopened again: the board can be opened once the driver let go of it.
TEST_F(TwoProcesses, BoardOfADeadProcessIsFreeAgain) {
  sim().plug(board("KX000001"));
  load_ready();
  auto probe = start_probe();
  ASSERT_EQ(probe->number("open"), 0);
  EXPECT_EQ(state(0), DEV_EXIST_OPENED);
  EXPECT_EQ(api().Kavrix_OpenDevice(), 255);
  probe->process().kill(SIGKILL);
  ASSERT_TRUE(probe->process().wait());
  EXPECT_EQ(state(0), DEV_EXIST_UNOPENED);
  wait_driver_closed("KX000001");
  EXPECT_EQ(api().Kavrix_OpenDevice(), 0);
  EXPECT_EQ(state(0), DEV_EXIST_OPENED);
}

// A process that crashed while it was the only one leaves no table that the
// next load mistakes for live: the next process enumerates afresh.
TEST_F(TwoProcesses, CrashOfTheOnlyProcessLeavesNoLiveTable) {
  const std::string path = upper(sim().plug(board("KX000001")));
  auto probe = start_probe();
  ASSERT_EQ(probe->number("open"), 0);
  probe->process().kill(SIGKILL);
  ASSERT_TRUE(probe->process().wait());
  wait_driver_closed("KX000001");
  load_ready();
  EXPECT_EQ(count_line(log_lines(), "the 0 = " + path + ",status = 1"), 1);
  EXPECT_EQ(api().Kavrix_OpenDevice(), 0);
}

// A process that dies while it holds the table's lock wedges nobody: the
// next process to take the lock goes on.
TEST_F(TwoProcesses, DeathWhileHoldingTheTableLock) {
  sim().plug(board("KX000001"));
  load_ready();
  auto probe = start_probe();
  ASSERT_EQ(probe->number("seize-table-lock"), 0);
  probe->process().kill(SIGKILL);
  ASSERT_TRUE(probe->process().wait());
  auto opened = std::async(std::launch::async, [this] { return api().Kavrix_OpenDevice(); });
  ASSERT_EQ(opened.wait_for(kDefaultDeadline), std::future_status::ready) << "the table stayed locked";
  EXPECT_EQ(opened.get(), 0);
  EXPECT_EQ(state(0), DEV_EXIST_OPENED);
  EXPECT_EQ(api().Kavrix_CloseDevice(0), 1);
  EXPECT_EQ(state(0), DEV_EXIST_UNOPENED);
}

// A table lock that can no longer be taken (a holder died and the next one
// left it inconsistent: not recoverable, for good) is not ignored: the
// process falls back to a private table that keeps its own open board, so
// its board keeps working and no process edits the shared slots unlocked.
TEST_F(TwoProcesses, BrokenTableLockFallsBackToAPrivateTable) {
  sim().plug(board("KX000001"));
  sim().plug(board("KX000002"));
  load_ready();
  ASSERT_EQ(api().Kavrix_OpenDeviceByNumber("KX000002"), 1);
  auto probe = start_probe();
  ASSERT_EQ(probe->number("seize-table-lock"), 0);
  probe->process().kill(SIGKILL);
  ASSERT_TRUE(probe->process().wait());
  {
    // Take the dead holder's lock and leave it inconsistent.
    const int fd = ::open((runtime_dir() + "/table").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* map = ::mmap(nullptr, sizeof(lib::TableLayout), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(map, MAP_FAILED);
    auto* table = static_cast<lib::TableLayout*>(map);
    ASSERT_EQ(pthread_mutex_lock(&table->lock), EOWNERDEAD);
    ASSERT_EQ(pthread_mutex_unlock(&table->lock), 0);
    ASSERT_EQ(pthread_mutex_lock(&table->lock), ENOTRECOVERABLE);
    ::munmap(map, sizeof(lib::TableLayout));
  }
  uint16_t codes[8];
  EXPECT_EQ(api().Kavrix_ADCRead(1, codes), 1);
  EXPECT_EQ(state(1), DEV_EXIST_OPENED);
  EXPECT_EQ(state(0), DEV_NOT_EXIST) << "the private table holds only this process's own board";
  EXPECT_EQ(count_line(log_lines(), "Device table not shared (its lock failed: State not recoverable): this process works alone"), 1);
  EXPECT_EQ(api().Kavrix_CloseDevice(1), 1);
  EXPECT_EQ(state(1), DEV_EXIST_UNOPENED);
  EXPECT_TRUE(wait_board_closed("KX000002"));
}

// A forked copy of a process that ends with exit() unloads the library in
// the copy: that must leave the descriptors it shares with the original
// alone. The original keeps its table, its log and its open board.
TEST_F(TwoProcesses, ForkedCopyThatExitsLeavesTheOriginalAlone) {
  sim().plug(board("KX000001"));
  auto probe = start_probe();  // the only process with the library loaded
  ASSERT_EQ(probe->number("open"), 0);
  ASSERT_EQ(probe->number("adcread 0"), 1);
  EXPECT_EQ(probe->number("fork-exit"), 0);  // exited normally, with 0
  EXPECT_TRUE(std::filesystem::exists(runtime_dir() + "/table"));
  const auto lines = probe->log_lines();
  EXPECT_EQ(count_line(lines, "Dll_Process_Detach++"), 0);
  EXPECT_EQ(count_line(lines, "-----------      End       -----------"), 0);
  EXPECT_EQ(probe->number("adcread 0"), 1);
  EXPECT_EQ(probe->number("state 0"), DEV_EXIST_OPENED);
  EXPECT_TRUE(sim().stats("KX000001")->open);
  // It still works as the only process: its unload removes the table.
  EXPECT_EQ(probe->number("unload"), 0);
  EXPECT_FALSE(std::filesystem::exists(runtime_dir() + "/table"));
  EXPECT_EQ(count_line(probe->log_lines(), "-----------      End       -----------"), 1);
}

TEST_F(TwoProcesses, TableLastsUntilTheLastProcessUnloads) {
  load_ready();
  auto probe = start_probe();
  ASSERT_TRUE(unload());
  EXPECT_TRUE(std::filesystem::exists(runtime_dir() + "/table"));
  EXPECT_EQ(probe->number("unload"), 0);
  EXPECT_FALSE(std::filesystem::exists(runtime_dir() + "/table"));
  EXPECT_TRUE(read_file(make_dir("child") + "/KavrixIO.log").ends_with("-----------      End       -----------\r\n"));
}

}  // namespace
}  // namespace kavrix::test
