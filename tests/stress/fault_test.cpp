// Faults where data-acquisition stacks are known to hang or lie: a board
// removed in the middle of a request, the driver killed while a board
// streams, a process killed while it holds the table's lock, the library
// unloaded while its monitor handles a burst of events.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <iostream>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "child_process.hpp"
#include "library_fixture.hpp"
#include "probe.hpp"
#include "process_snapshot.hpp"
#include "recording_fixture.hpp"

namespace kavrix::stress {
namespace {

using kavrix::sim::FaultKind;
using test::board;
using test::descriptor_difference;
using test::KavrixApi;
using test::open_descriptors;
using test::Probe;
using test::thread_count;
using test::wait_until;

// Periodic sampling, one conversion every `us` microseconds, +/-10 V.
ADCConfig periodic(uint16_t us) {
  ADCConfig config{};
  config.Option = 0x10;
  config.Trigger = 0x01;
  config.SamplePeriod = us;
  return config;
}

// Every export that sends a request to the board's driver, with the
// arguments a caller would pass.
struct DriverCall {
  const char* name;
  std::function<uint8_t(const KavrixApi&, uint8_t)> call;
};

const std::vector<DriverCall>& driver_calls() {
  static const std::vector<DriverCall> calls{
      {"ADCSetConfig", [](const KavrixApi& a, uint8_t i) { const ADCConfig c = periodic(1000); return a.Kavrix_ADCSetConfig(i, &c); }},
      {"ADCGetConfig", [](const KavrixApi& a, uint8_t i) { ADCConfig c{}; return a.Kavrix_ADCGetConfig(i, &c); }},
      {"ADCRead", [](const KavrixApi& a, uint8_t i) { uint16_t c[8]; return a.Kavrix_ADCRead(i, c); }},
      {"ADCStart", [](const KavrixApi& a, uint8_t i) { return a.Kavrix_ADCStart(i); }},
      {"ADCStop", [](const KavrixApi& a, uint8_t i) { return a.Kavrix_ADCStop(i); }},
      {"ADCStandBy", [](const KavrixApi& a, uint8_t i) { return a.Kavrix_ADCStandBy(i); }},
      {"ADCReset", [](const KavrixApi& a, uint8_t i) { return a.Kavrix_ADCReset(i); }},
      {"ADCCancel", [](const KavrixApi& a, uint8_t i) { return a.Kavrix_ADCCancel(i); }},
      {"InitFIFO", [](const KavrixApi& a, uint8_t i) { return a.Kavrix_InitFIFO(i); }},
      {"GetFIFOLeft", [](const KavrixApi& a, uint8_t i) { uint32_t n = 0; return a.Kavrix_GetFIFOLeft(i, &n); }},
      {"ReadFIFO", [](const KavrixApi& a, uint8_t i) {
         std::vector<uint8_t> b(320000);
         uint32_t n = 0;
         return a.Kavrix_ReadFIFO(i, b.data(), static_cast<uint32_t>(b.size()), &n);
       }},
      {"GetVersion driver", [](const KavrixApi& a, uint8_t i) { char t[64]; return a.Kavrix_GetVersion(i, 1, t); }},
      {"GetVersion firmware", [](const KavrixApi& a, uint8_t i) { char t[64]; return a.Kavrix_GetVersion(i, 2, t); }},
      {"GetVersion text 2", [](const KavrixApi& a, uint8_t i) { char t[64]; return a.Kavrix_GetVersion(i, 3, t); }},
      {"DFUPinSet", [](const KavrixApi& a, uint8_t i) { return a.Kavrix_DFUPinSet(i, 1); }},
      {"DFUPinGet", [](const KavrixApi& a, uint8_t i) { uint8_t l = 0; return a.Kavrix_DFUPinGet(i, &l); }},
      {"DFUMode", [](const KavrixApi& a, uint8_t i) { return a.Kavrix_DFUMode(i); }},
      {"GetFIFOStatus", [](const KavrixApi& a, uint8_t i) { KavrixFIFOStatus st{}; return a.Kavrix_GetFIFOStatus(i, &st); }},
      {"ReadFIFORun", [](const KavrixApi& a, uint8_t i) {
         std::vector<uint8_t> b(320000);
         uint32_t n = 0;
         uint64_t first = 0;
         return a.Kavrix_ReadFIFORun(i, b.data(), static_cast<uint32_t>(b.size()), &n, &first);
       }},
      {"ReadFIFORunWait", [](const KavrixApi& a, uint8_t i) {
         std::vector<uint8_t> b(320000);
         uint32_t n = 0;
         uint64_t first = 0;
         return a.Kavrix_ReadFIFORunWait(i, b.data(), static_cast<uint32_t>(b.size()), 16, 50, &n, &first, nullptr);
       }},
  };
  return calls;
}

std::string name_of(const ::testing::TestParamInfo<size_t>& info) {
  std::string name = driver_calls()[info.param].name;
  for (char& c : name) {
    if (c == ' ') c = '_';
  }
  return name;
}

class FaultFixture : public RecordingFixture {
 protected:
  int state(uint8_t index) {
    char serial[10] = {};
    return api().Kavrix_GetSerialNo(index, serial);
  }
};

// ---------------------------------------------------------------------------
// A board removed while the driver holds the request: that request fails,
// and so does every later one on the same handle, even after the board has
// come back, until the board is opened again.

class RemovedMidRequest : public FaultFixture, public ::testing::WithParamInterface<size_t> {};

TEST_P(RemovedMidRequest, FailsThatRequestAndEveryLaterOne) {
  const DriverCall& victim = driver_calls()[GetParam()];
  sim().plug(board("KXST0001"));
  load_ready();
  ASSERT_EQ(api().Kavrix_SetUSBNotify(1, record), 0);
  ASSERT_EQ(api().Kavrix_OpenDevice(), 0);

  sim().fault("KXST0001", {.kind = FaultKind::Vanish});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(victim.call(api(), 0), 0) << victim.name;
  const auto took = std::chrono::steady_clock::now() - start;
  std::cout << "[ faults   ] " << victim.name << " on a board removed mid-request: "
            << std::chrono::duration<double, std::milli>(took).count() << " ms\n";
  EXPECT_LT(took, std::chrono::seconds(5)) << "longer than the driver's deadline";
  EXPECT_FALSE(sim().stats("KXST0001").has_value()) << "the board did not leave";
  for (const DriverCall& later : driver_calls()) EXPECT_EQ(later.call(api(), 0), 0) << "later " << later.name;
  ASSERT_TRUE(wait_events(1));
  EXPECT_EQ(events()[0], (Event{0, USB_DEVICE_REMOVED}));
  EXPECT_EQ(state(0), DEV_NOT_EXIST);

  // Back under the same serial it is a new device: the old handle stays dead.
  sim().plug(board("KXST0001"));
  ASSERT_TRUE(wait_events(2));
  EXPECT_EQ(state(0), DEV_EXIST_UNOPENED);
  EXPECT_EQ(victim.call(api(), 0), 0) << victim.name << " on the old handle";
  EXPECT_EQ(api().Kavrix_OpenDevice(), 0);
  uint16_t codes[8];
  EXPECT_EQ(api().Kavrix_ADCRead(0, codes), 1);
}

INSTANTIATE_TEST_SUITE_P(EveryDriverRequest, RemovedMidRequest, ::testing::Range<size_t>(0, driver_calls().size()),
                         name_of);

// ---------------------------------------------------------------------------
// The driver daemon killed with SIGKILL while a board streams: every request
// fails without waiting, the monitor lives on, and when the daemon is
// started again its boards come back into the table and can be used.

// A fixture whose boards are served by a kavrix-simd process, which a test
// can kill or stop.
class DaemonFixture : public FaultFixture {
 protected:
  void start_daemon() {
    daemon_ = std::make_unique<test::ChildProcess>(
        KAVRIX_SIMD_PATH, std::vector<std::string>{"--board", "KXST0001", "--board", "KXST0002"}, make_dir("simd"));
    ASSERT_TRUE(wait_until([&] {
      std::error_code ec;
      size_t n = 0;
      for (const auto& e : std::filesystem::directory_iterator(runtime_dir() + "/dev", ec)) {
        if (e.path().filename().string()[0] != '.') ++n;
      }
      return n == 2;
    })) << "kavrix-simd did not come up";
  }
  std::unique_ptr<test::ChildProcess> daemon_;
};

using DriverKilled = DaemonFixture;

TEST_F(DriverKilled, EveryRequestFailsAndTheBoardsComeBackWithTheDaemon) {
  stop_simulator();
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  load_ready();
  ASSERT_EQ(api().Kavrix_SetUSBNotify(1, record), 0);
  ASSERT_EQ(api().Kavrix_OpenDeviceByNumber("KXST0001"), 0);
  const ADCConfig fast = periodic(1);  // capped at the converter's maximum
  ASSERT_EQ(api().Kavrix_ADCSetConfig(0, &fast), 1);
  ASSERT_EQ(api().Kavrix_InitFIFO(0), 1);
  ASSERT_EQ(api().Kavrix_ADCStart(0), 1);

  // A reader drains the stream until its read fails (or the test gives up
  // on it, so that a reader that never sees the failure cannot hang the test).
  std::atomic<uint64_t> bytes{0};
  std::atomic<bool> readFailed{false};
  std::atomic<bool> giveUp{false};
  std::thread reader([&] {
    std::vector<uint8_t> buffer(320000);
    while (!giveUp) {
      uint32_t got = 0;
      if (api().Kavrix_ReadFIFO(0, buffer.data(), static_cast<uint32_t>(buffer.size()), &got) != 1) {
        readFailed = true;
        return;
      }
      bytes += got;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const bool streamed = wait_until([&] { return bytes > 0; });
  if (streamed) {
    daemon_->kill(SIGKILL);
    EXPECT_TRUE(daemon_->wait().has_value());
  }
  const bool failed = streamed && wait_until([&] { return readFailed.load(); });
  giveUp = true;
  reader.join();
  ASSERT_TRUE(streamed) << "no samples arrived";
  ASSERT_TRUE(failed) << "the reader's FIFO reads went on succeeding with the driver dead";

  auto longest = std::chrono::steady_clock::duration::zero();
  for (const DriverCall& call : driver_calls()) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call.call(api(), 0), 0) << call.name;
    longest = std::max(longest, std::chrono::steady_clock::now() - start);
  }
  std::cout << "[ faults   ] slowest failing request with the driver killed: "
            << std::chrono::duration<double, std::milli>(longest).count() << " ms\n";
  // A dead driver fails a request at once; the header promises at most the
  // driver's deadline (5 s by default) for any request.
  EXPECT_LT(longest, std::chrono::seconds(5));
  EXPECT_EQ(api().Kavrix_OpenDevice(), KAVRIX_NO_DEVICE);
  EXPECT_EQ(api().Kavrix_OpenDeviceByNumber("KXST0002"), KAVRIX_NO_DEVICE);
  EXPECT_EQ(api().Kavrix_CloseDevice(0), 1);
  EXPECT_TRUE(events().empty()) << "nothing told the monitor that the boards left";

  // The new daemon clears the entries the killed one left, then plugs its
  // boards: the monitor, still running, hears both.
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  ASSERT_TRUE(wait_events(4));
  const auto heard = events();
  EXPECT_THAT(std::vector<Event>(heard.begin(), heard.begin() + 2),
              ::testing::UnorderedElementsAre(Event{0, USB_DEVICE_REMOVED}, Event{1, USB_DEVICE_REMOVED}));
  EXPECT_THAT(std::vector<Event>(heard.begin() + 2, heard.end()),
              ::testing::ElementsAre(Event{0, USB_DEVICE_PLUGGED}, Event{1, USB_DEVICE_PLUGGED}));
  EXPECT_EQ(api().Kavrix_OpenDevice(), 0);
  EXPECT_EQ(api().Kavrix_OpenDevice(), 1);
  uint16_t codes[8];
  EXPECT_EQ(api().Kavrix_ADCRead(0, codes), 1);
  EXPECT_EQ(api().Kavrix_ADCRead(1, codes), 1);
  daemon_->kill(SIGTERM);
  EXPECT_TRUE(daemon_->wait().has_value());
}

// ---------------------------------------------------------------------------
// A driver that stops answering (kavrix-simd stopped with SIGSTOP): each
// kind of request fails by the driver's deadline, and its connection is
// failed for good; the other board's connection is untouched, and once the
// driver runs again the board opens anew.

constexpr int kShortDeadlineMs = 300;

// Thread `tid` of this process sleeps in poll(): the library's request has
// gone out and it waits for the reply, which a stopped driver never sends.
bool waiting_in_poll(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  in >> nr;
#ifdef SYS_poll
  if (nr == SYS_poll) return true;
#endif
  return nr == SYS_ppoll;
}

class DriverStopped : public DaemonFixture {
 protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    ::setenv("KAVRIX_DRIVER_TIMEOUT_MS", std::to_string(kShortDeadlineMs).c_str(), 1);
  }
  void TearDown() override {
    if (daemon_) daemon_->kill(SIGCONT);
    ::unsetenv("KAVRIX_DRIVER_TIMEOUT_MS");
    DaemonFixture::TearDown();
  }
  // SIGSTOP, and wait until the daemon has really stopped: a signal to
  // another process takes effect a little later.
  void stop_daemon() {
    daemon_->kill(SIGSTOP);
    ASSERT_TRUE(wait_until([&] {
      std::ifstream stat("/proc/" + std::to_string(daemon_->pid()) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const auto close = text.rfind(')');
      return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
    })) << "kavrix-simd did not stop";
  }
  void start_with_two_open_boards() {
    stop_simulator();
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    load_ready();
    ASSERT_EQ(api().Kavrix_SetUSBNotify(1, record), 0);
    ASSERT_EQ(api().Kavrix_OpenDeviceByNumber("KXST0001"), 0);
    ASSERT_EQ(api().Kavrix_OpenDeviceByNumber("KXST0002"), 1);
  }
};

class StalledRequest : public DriverStopped, public ::testing::WithParamInterface<size_t> {};

TEST_P(StalledRequest, FailsByTheDeadlineAndLeavesTheOtherBoardAlone) {
  const DriverCall& victim = driver_calls()[GetParam()];
  ASSERT_NO_FATAL_FAILURE(start_with_two_open_boards());
  ASSERT_NO_FATAL_FAILURE(stop_daemon());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(victim.call(api(), 0), 0) << victim.name;
  const auto took = std::chrono::steady_clock::now() - start;
  std::cout << "[ faults   ] " << victim.name << " with the driver stopped: "
            << std::chrono::duration<double, std::milli>(took).count() << " ms\n";
  // One deadline per request; a pipe write may wait out its own 100 ms
  // time-out and then the deadline of the cancel's completion.
  EXPECT_LT(took, std::chrono::milliseconds(3 * kShortDeadlineMs + 1000)) << victim.name;
  daemon_->kill(SIGCONT);

  uint16_t codes[8];
  EXPECT_EQ(api().Kavrix_ADCRead(0, codes), 0) << "the stalled connection is failed for good";
  EXPECT_EQ(api().Kavrix_ADCRead(1, codes), 1) << "the other board's connection suffered";
  EXPECT_EQ(api().Kavrix_CloseDevice(0), 1);
  // The driver still carries out what it was sent: this board has gone to DFU mode.
  if (std::string_view(victim.name) == "DFUMode") return;
  ASSERT_TRUE(wait_until([&] { return api().Kavrix_OpenDeviceByNumber("KXST0001") == 0; }));
  EXPECT_EQ(api().Kavrix_ADCRead(0, codes), 1);
  EXPECT_TRUE(events().empty());
}

INSTANTIATE_TEST_SUITE_P(EveryDriverRequest, StalledRequest, ::testing::Range<size_t>(0, driver_calls().size()),
                         name_of);

// A request stuck on a stopped driver holds its connection's lock. Neither
// the monitor (a removal closes that connection) nor a close from another
// thread waits behind it, and unloading completes with the driver stopped.
TEST_F(DriverStopped, MonitorCloseAndUnloadNeverWaitBehindAStuckRequest) {
  ::setenv("KAVRIX_DRIVER_TIMEOUT_MS", "10000", 1);
  ASSERT_NO_FATAL_FAILURE(start_with_two_open_boards());
  ASSERT_NO_FATAL_FAILURE(stop_daemon());
  std::atomic<bool> returned{false};
  std::atomic<pid_t> tid{0};
  std::thread stuck([&] {
    tid = ::gettid();
    uint16_t codes[8];
    EXPECT_EQ(api().Kavrix_ADCRead(0, codes), 0);
    returned = true;
  });
  ASSERT_TRUE(wait_until([&] { return tid != 0 && waiting_in_poll(tid); })) << "the request never reached the driver";
  ASSERT_FALSE(returned) << "the request did not wait for the stopped driver";

  // The board leaves while the request hangs: the monitor closes its
  // connection, which wakes the request, and reports the removal.
  const auto start = std::chrono::steady_clock::now();
  std::filesystem::path entry;
  for (const auto& e : std::filesystem::directory_iterator(runtime_dir() + "/dev")) {
    if (e.path().filename().string().find("KXST0001") != std::string::npos) entry = e.path();
  }
  ASSERT_FALSE(entry.empty());
  std::filesystem::rename(entry, entry.parent_path() / ".gone");
  ASSERT_TRUE(wait_events(1));
  EXPECT_EQ(events()[0], (Event{0, USB_DEVICE_REMOVED}));
  ASSERT_TRUE(wait_until([&] { return returned.load(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "waited out the deadline";
  stuck.join();

  // A close from another thread while board 1's request hangs.
  returned = false;
  tid = 0;
  std::thread stuck1([&] {
    tid = ::gettid();
    uint16_t codes[8];
    EXPECT_EQ(api().Kavrix_ADCRead(1, codes), 0);
    returned = true;
  });
  ASSERT_TRUE(wait_until([&] { return tid != 0 && waiting_in_poll(tid); })) << "the request never reached the driver";
  ASSERT_FALSE(returned);
  const auto closeStart = std::chrono::steady_clock::now();
  EXPECT_EQ(api().Kavrix_CloseDevice(1), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - closeStart, std::chrono::seconds(5)) << "the close waited out the deadline";
  stuck1.join();
  EXPECT_TRUE(returned);

  EXPECT_EQ(api().Kavrix_CloseDevice(0), 1);
  EXPECT_TRUE(unload());
}

// ---------------------------------------------------------------------------
// Processes killed one after another while each holds the table's lock,
// while others plug, open, command and close: nobody is wedged, and every
// surviving process still hears every event.

TEST_F(FaultFixture, ProcessesKilledHoldingTheTableLockWedgeNobody) {
  load_ready();
  ASSERT_EQ(api().Kavrix_SetUSBNotify(1, record), 0);
  Probe opener(make_dir("opener"));
  ASSERT_TRUE(opener.load_with_callback());
  ASSERT_TRUE(opener.ok("worker-start"));

  std::atomic<bool> storming{true};
  std::atomic<int> cycles{0};
  std::thread storm([&] {
    while (storming) {
      sim().plug(board("KXST0001"));
      sim().plug(board("KXST0002"));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      sim().unplug("KXST0002");
      sim().unplug("KXST0001");
      ++cycles;
    }
  });
  constexpr int kVictims = 10;
  for (int i = 0; i < kVictims; ++i) {
    Probe victim(make_dir("victim" + std::to_string(i)));
    ASSERT_TRUE(victim.ok("load"));
    ASSERT_TRUE(victim.ok("seize-table-lock"));
    const int cyclesBefore = cycles;
    const auto progress = [&] {
      const auto text = opener.run("worker-progress");
      return text ? std::stoull(*text) : 0ull;
    };
    const auto before = progress();
    victim.process().kill(SIGKILL);
    ASSERT_TRUE(victim.process().wait().has_value());
    // Both the opener and this process's monitor go on.
    ASSERT_TRUE(wait_until([&] { return progress() > before; })) << "the opener is wedged after victim " << i;
    const size_t heard = events().size();
    ASSERT_TRUE(wait_until([&] { return cycles > cyclesBefore + 1 && events().size() > heard; }))
        << "the monitor is wedged after victim " << i;
  }
  storming = false;
  storm.join();
  sim().plug(board("KXST0001"));
  const size_t expected = 4 * static_cast<size_t>(cycles) + 1;
  ASSERT_TRUE(wait_events(expected));
  ASSERT_TRUE(opener.wait_events(expected));
  EXPECT_EQ(opener.run("worker-stop").has_value(), true);
  EXPECT_EQ(events().size(), expected);
  EXPECT_EQ(state(0), DEV_EXIST_UNOPENED);
  EXPECT_EQ(api().Kavrix_OpenDevice(), 0);
  const auto status = opener.quit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(opener.events().size(), expected);
}

// ---------------------------------------------------------------------------
// dlclose while the monitor is busy with a burst of events (its callback
// calling back into the library): no crash, the library really leaves the
// process, no thread of it stays behind, and its callback is never called
// again.

const KavrixApi* g_api = nullptr;
std::atomic<bool> g_unloaded{false};
std::atomic<int> g_lateCalls{0};

void record_and_read_back(uint8_t index, uint32_t event) {
  if (g_unloaded) ++g_lateCalls;
  char serial[10] = {};
  (void)g_api->Kavrix_GetSerialNo(index, serial);
  FaultFixture::record(index, event);
}

TEST_F(FaultFixture, UnloadDuringABurstOfEvents) {
  constexpr int kRounds = 20;
  const int threadsBefore = thread_count();
  const auto descriptorsBefore = open_descriptors();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    g_unloaded = false;
    load_ready();
    g_api = &api();
    ASSERT_EQ(api().Kavrix_SetUSBNotify(1, record_and_read_back), 0);
    const size_t heardBefore = events().size();
    std::atomic<bool> bursting{true};
    std::thread burst([&] {
      for (int n = 0; bursting; ++n) {
        const std::string serial = "KXB" + std::to_string(n % 6);
        if (!sim().unplug(serial)) sim().plug(board(serial));
      }
    });
    // Unload at a different point of the burst each round.
    ASSERT_TRUE(wait_until([&] { return events().size() >= heardBefore + 1 + static_cast<size_t>(round) * 3; }));
    ASSERT_TRUE(unload()) << "the library stayed in the process";
    g_unloaded = true;
    const size_t heardAtUnload = events().size();
    bursting = false;
    burst.join();
    EXPECT_EQ(events().size(), heardAtUnload) << "a callback ran after unload";
    EXPECT_EQ(thread_count(), threadsBefore) << "a thread stayed behind";
  }
  EXPECT_EQ(g_lateCalls, 0);
  EXPECT_EQ(descriptor_difference(descriptorsBefore, open_descriptors()), "");
  g_api = nullptr;
}

}  // namespace
}  // namespace kavrix::stress
