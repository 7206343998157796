// kavrix-simd and kavrix-sim as a shell user runs them.
#include <csignal>
#include <limits>
#include <nlohmann/json.hpp>

#include "process.hpp"
#include "sim_fixture.hpp"

namespace kavrix::test {
namespace {

using namespace proto;
using nlohmann::json;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Runs the daemon and the command-line client as real processes and checks exit codes, output text
// and the files left in a runtime directory. The fixture holds that directory, and its helpers
// start a daemon, run one client command to its end, or list the device entries. Where the board's
// own view matters, a raw driver connection opens the same board beside the client. The daemon
// must be up before client commands can succeed, so its helper waits for that. One test calls the
// simulator in-process instead, to reach its own argument checks.
const std::string kDefaultPath =
    "\\\\?\\usb#VID_0483&PID_8001#KX3A0017#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

class Cli : public ::testing::Test {
 protected:
  // Puts the client's executable in front of the arguments and runs it to completion, so the
  // result already holds the exit code and both output streams.
  RunResult sim(std::vector<std::string> args) {
    args.insert(args.begin(), KAVRIX_SIM_PATH);
    return run(args);
  }
  // Starts a daemon and hands its ownership to the test. A failed start is reported as a test
  // failure with the daemon's error text, but the handle is still returned, so the test goes on.
  std::unique_ptr<Background> daemon(std::vector<std::string> args = {}) {
    args.insert(args.begin(), KAVRIX_SIMD_PATH);
    auto d = std::make_unique<Background>(args);
    // The poll ends on either of two events: the process has exited, or a list command got an
    // answer. A wait of 0 that gives -2 means still running. Without the exit check, a daemon that
    // dies at startup would hold the test until the timeout; without the list command, a process
    // that is alive but not yet serving would count as ready.
    const bool up = wait_until([&] { return d->wait(0) != -2 || sim({"list"}).exitCode == 0; });
    EXPECT_TRUE(up && d->wait(0) == -2) << "the daemon did not come up: " << d->err();
    return d;
  }
  fs::path runtime() const { return fs::path(dirs.runtimeDir()); }
  std::vector<std::string> devEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(runtime() / "dev")) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted to let tests compare whole
    // lists.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Belongs to the fixture, so each test gets its own directories. Daemons are locals of the test
  // bodies and are therefore destroyed before it.
  TempDirs dirs;
};

TEST_F(Cli, DaemonServesADefaultBoardAndCleansUpOnSignal) {
  // Both rounds use the same runtime directory, so the second daemon also shows that the first
  // left nothing in its way.
  for (int sig : {SIGTERM, SIGINT}) {
    auto d = daemon();
    EXPECT_EQ(devEntries(), std::vector<std::string>{kDefaultPath});
    const auto r = sim({"list", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const json expected = json::array(
        {{{"path", kDefaultPath}, {"serial", "KX3A0017"}, {"vid", "0483"}, {"pid", "8001"}, {"open", false}}});
    EXPECT_EQ(json::parse(r.out), expected);
    d->signal(sig);
    // Exit code 0 means the daemon handled the signal and ended by itself; one killed by a signal
    // gives -1.
    EXPECT_EQ(d->wait(), 0) << d->err();
    EXPECT_TRUE(devEntries().empty());
    EXPECT_FALSE(fs::exists(runtime() / "driver.sock"));
    EXPECT_FALSE(fs::exists(runtime() / "sim.sock"));
  }
}

TEST_F(Cli, PlugListUnplugShowInDev) {
  auto d = daemon({"--no-boards"});
  EXPECT_TRUE(devEntries().empty());
  auto r = sim({"plug", "AB12", "--lower-case"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The lower-case option changes only the vendor and product part; the serial keeps the case it
  // was given.
  const std::string path = "\\\\?\\usb#vid_0483&pid_8001#AB12#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
  EXPECT_EQ(r.out, path + "\n");
  // Hex IDs are taken with or without 0x and in either case, and come back as four upper-case
  // digits: 046d as 046D, 0xC077 as C077.
  EXPECT_EQ(sim({"plug", "MOUSE", "--vid", "046d", "--pid", "0xC077"}).exitCode, 0);
  EXPECT_EQ(devEntries().size(), 2u);

  const auto list = json::parse(sim({"list", "--json"}).out);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["vid"], "046D");
  EXPECT_EQ(list[0]["pid"], "C077");
  // AB12 was plugged first but is listed second, so the list does not follow the order of
  // plugging.
  EXPECT_EQ(list[1]["path"], path);
  r = sim({"list"});
  EXPECT_NE(r.out.find("AB12  0483:8001  closed  " + path), std::string::npos) << r.out;

  RawDriver raw(dirs.runtimeDir());
  ASSERT_EQ(raw.open(path), kStatusSuccess);
  EXPECT_EQ(json::parse(sim({"list", "--json"}).out)[1]["open"], true);

  EXPECT_EQ(sim({"unplug", "AB12"}).exitCode, 0);
  EXPECT_EQ(devEntries().size(), 1u);
  // The connection outlives the unplugged board, and its next request is answered with an error
  // rather than left hanging.
  EXPECT_EQ(raw.control(kIoctlCancel).status, kErrDeviceNotConnected);
}

TEST_F(Cli, CommandsReachTheBoard) {
  // A conversion takes 16 bytes, so 1600 bytes hold 100 of them and the ten made below cannot
  // overflow the FIFO.
  auto d = daemon({"--fifo-bytes", "1600"});
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"set", "KX3A0017", "--config", "1101aa000500000064000000000000000a000000", "--dfu-pin", "3",
            "--driver-version", "drv-x", "--firmware-version", "fw-y", "--firmware-text2", "t2"},
           {"code", "KX3A0017", "1", "0x1234"},
           {"code", "KX3A0017", "2", "-2"},
           {"signal", "KX3A0017", "3", "dc", "--offset", "2.5"},
           {"fault", "KX3A0017", "fail", "--code", "22000C", "--count", "1"},
       }) {
    const auto r = sim(args);
    EXPECT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(r.err, "");
  }
  RawDriver raw(dirs.runtimeDir());
  ASSERT_EQ(raw.open(kDefaultPath), kStatusSuccess);
  // The fault was set for control code 22000C with a count of 1, so the first driver-version
  // request fails and the second gets the text.
  EXPECT_EQ(raw.control(kIoctlDriverVersion, {}, 50).status, kErrGenFailure);
  EXPECT_EQ(raw.control(kIoctlDriverVersion, {}, 50).out, (Bytes{'d', 'r', 'v', '-', 'x', 0}));
  const auto cfg = raw.query(kGroupAdc, kCmdGetConfig).out;
  // Byte 0 of the reply is the group, so the 20 configuration bytes start at index 1.
  EXPECT_EQ(Bytes(cfg.begin() + 1, cfg.begin() + 21),
            (Bytes{0x11, 0x01, 0xAA, 0, 5, 0, 0, 0, 0x64, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0, 0, 0}));
  EXPECT_EQ(raw.query(kGroupAdc, kCmdDfuPinGet).out[1], 3);
  EXPECT_EQ(raw.query(kGroupSystem, kCmdFirmwareVersion).out[1], 'f');
  EXPECT_EQ(raw.query(kGroupSystem, kCmdFirmwareText2).out[2], '2');
  const auto codes = raw.query(kGroupAdc, kCmdAdcRead, 16).out;
  // 0x1234 is sent low byte first as 34 12, and -2 is FFFE. On the 10 V range 2.5 V gives 2.5 / 10
  // * 32768 = 8192, or 0x2000, sent as 00 20.
  EXPECT_EQ(Bytes(codes.begin(), codes.begin() + 6), (Bytes{0x34, 0x12, 0xFE, 0xFF, 0x00, 0x20}));

  // Ten conversions at 10 kSPS, then the run ends; the stats say so.
  raw.command(kGroupAdc, kCmdStart);
  // No stop command is sent. The configuration's byte 16 is 0x0A, which ends the run after ten
  // conversions, and the daemon runs in real time, so the test polls.
  ASSERT_TRUE(wait_until([&] { return json::parse(sim({"stats", "KX3A0017", "--json"}).out)["sampling"] == false; }));
  const auto s = json::parse(sim({"stats", "KX3A0017", "--json"}).out);
  EXPECT_EQ(s["serial"], "KX3A0017");
  EXPECT_EQ(s["fifo"]["level"], 160);
  EXPECT_EQ(s["fifo"]["capacity"], 1600);
  EXPECT_EQ(s["fifo"]["overflow"], 0);
  EXPECT_EQ(s["produced"], 10);
  EXPECT_EQ(s["dropped"], 0);
  // Five queries were made above: configuration, pin, two firmware texts and the codes. The last
  // was the code read, whose two bytes are 86 10.
  EXPECT_EQ(s["requests"]["22002C"]["count"], 5);
  EXPECT_EQ(s["requests"]["22002C"]["last"], "8610");
  // The request that the fault made fail is counted as well.
  EXPECT_EQ(s["requests"]["22000C"]["count"], 2);
  // The start command is recorded as the whole 64-byte packet: two bytes, then 62 zero bytes
  // written as 124 digits.
  EXPECT_EQ(s["requests"]["220030"]["last"], "8620" + std::string(124, '0'));
  EXPECT_EQ(s["writes"]["count"], 0);
  EXPECT_EQ(s["writes"]["last"], "");

  const auto text = sim({"stats", "KX3A0017"});
  EXPECT_EQ(text.exitCode, 0);
  EXPECT_NE(text.out.find("fifo         160 of 1600 bytes, overflow 0 bytes"), std::string::npos) << text.out;

  EXPECT_EQ(sim({"trigger", "KX3A0017"}).exitCode, 0);
  EXPECT_EQ(sim({"fault", "KX3A0017", "clear"}).exitCode, 0);
}

TEST_F(Cli, BadInputGetsOneLineNamingTheProblem) {
  // Status 1 is for a well-formed command whose content is refused, 2 for arguments the client
  // cannot take as they stand.
  constexpr int kRefused = 1, kUsage = 2;
  struct Case {
    std::vector<std::string> args;
    std::string says;
    int status;
  } const cases[] = {
      {{"unplug", "NOPE"}, "unknown serial 'NOPE'", kRefused},
      {{"stats", "NOPE", "--json"}, "unknown serial 'NOPE'", kRefused},
      {{"set", "KX3A0017", "--config", "12"}, "not 40 hex digits", kRefused},
      {{"set", "KX3A0017", "--config", "zz01000000000000e80300000000000000000000"}, "malformed configuration", kRefused},
      {{"set", "KX3A0017", "--firmware-version", std::string(51, 'x')}, "longer than 50", kRefused},
      {{"fault", "KX3A0017", "fail", "--code", "xyz"}, "malformed control code 'xyz'", kRefused},
      {{"fault", "KX3A0017", "explode"}, "unknown fault kind 'explode'", kRefused},
      {{"signal", "KX3A0017", "9", "sine"}, "channel 9 is not 1 to 8", kRefused},
      {{"signal", "KX3A0017", "1", "chirp"}, "unknown signal kind 'chirp'", kRefused},
      {{"code", "KX3A0017", "1", "0x10000"}, "malformed code", kRefused},
      {{"plug", "X", "--vid", "12345"}, "malformed vid", kRefused},
      {{"plug", "KX3A0017"}, "already plugged", kRefused},
      {{"plug", std::string(200, 'L')}, "longer than the file-name limit", kRefused},
      {{"frobnicate"}, "frobnicate", kUsage},
      // Text that is not UTF-8 cannot be sent; numbers must be finite.
      {{"plug", "\xff"}, "argument 2 is not valid UTF-8", kUsage},
      {{"set", "KX3A0017", "--driver-version", "a\xc3"}, "argument 4 is not valid UTF-8", kUsage},
      {{"plug", "\xed\xa0\x80"}, "not valid UTF-8", kUsage},  // a surrogate
      {{"\xc0\xaf"}, "argument 1 is not valid UTF-8", kUsage},    // an overlong '/'
      {{"signal", "KX3A0017", "1", "dc", "--offset", "inf"}, "'inf' is not a finite number", kUsage},
      {{"signal", "KX3A0017", "1", "sine", "--amplitude", "nan"}, "'nan' is not a finite number", kUsage},
      {{"signal", "KX3A0017", "1", "sine", "--frequency", "-1e999"}, "is not a finite number", kUsage},
  };
  auto d = daemon();
  for (const auto& c : cases) {
    const auto r = sim(c.args);
    EXPECT_EQ(r.exitCode, c.status) << c.says;
    // Exactly one newline means one line of error text, with no usage text or second message after
    // it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_EQ(devEntries(), std::vector<std::string>{kDefaultPath});  // nothing changed, still serving
  // Text in UTF-8 beyond ASCII goes through (and is judged by the simulator).
  EXPECT_EQ(sim({"set", "KX3A0017", "--driver-version", "驱动 1.0"}).exitCode, 0);
}

// Each of the three numeric fields is made infinite and then NaN while the other two stay finite,
// so no field can lean on another's check.
TEST(SimulatorApi, NonFiniteSignalValuesAreRefused) {
  TempDirs dirs;
  sim::Simulator s(dirs.runtimeDir());
  s.plug({kSerial});
  for (const double bad : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_THROW(s.setSignal(kSerial, 1, {sim::SignalKind::Sine, bad, 1.0, 0.0}), std::invalid_argument);
    EXPECT_THROW(s.setSignal(kSerial, 1, {sim::SignalKind::Sine, 1.0, bad, 0.0}), std::invalid_argument);
    EXPECT_THROW(s.setSignal(kSerial, 1, {sim::SignalKind::Dc, 0.0, 0.0, bad}), std::invalid_argument);
  }
}

TEST_F(Cli, NoDaemonRunning) {
  const auto r = sim({"list"});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("no simulator running at " + dirs.runtimeDir() + "/sim.sock"), std::string::npos) << r.err;
}

TEST_F(Cli, SecondDaemonRefusedAndAKilledOneBlocksNothing) {
  auto first = daemon({"--board", "AAAA0001", "--board", "AAAA0002"});
  EXPECT_EQ(devEntries().size(), 2u);
  // Started directly, because the daemon helper expects success and its list command would be
  // answered by the first daemon.
  Background second({KAVRIX_SIMD_PATH, "--no-boards"});
  EXPECT_EQ(second.wait(), 1);
  EXPECT_NE(second.err().find("another simulator already serves"), std::string::npos) << second.err();
  EXPECT_EQ(devEntries().size(), 2u);

  // SIGKILL cannot be caught, so the daemon gets no chance to clean up and its socket file stays
  // behind.
  first->signal(SIGKILL);
  EXPECT_EQ(first->wait(), -1);
  EXPECT_TRUE(fs::exists(runtime() / "sim.sock"));  // left behind
  auto third = daemon({"--board", "BBBB0001"});
  // Only the new board is present, so the entries of the killed daemon's two boards were removed
  // as well.
  EXPECT_EQ(devEntries(),
            std::vector<std::string>{"\\\\?\\usb#VID_0483&PID_8001#BBBB0001#{a5dcbf10-6530-11d2-901f-00c04fb951ed}"});
}

}  // namespace
}  // namespace kavrix::test
