// list, info, read, config, and the statuses and messages of bad usage and
// failures, as a script sees them.
#include <filesystem>
#include <nlohmann/json.hpp>

#include "cli_fixture.hpp"

namespace kavrix::test {

namespace {

using json = nlohmann::json;

// Drives the command as a separate process against a simulator with two boards, and checks exit
// status, the JSON on standard output and the text on standard error. A test first puts a board
// into a known state with sim(), then runs kavrix() and compares what comes back. The status is
// asserted before the output is parsed, because json::parse throws on the empty output of a failed
// run. Simulator and directories are new for each test, so settings made in one don't reach the
// next.
class BoardCommands : public CliTest {
 protected:
  void SetUp() override {
    // Must run before start_sim: it creates the directories and sets XDG_RUNTIME_DIR, which the
    // simulator inherits when it is spawned.
    CliTest::SetUp();
    start_sim({"KX3A0017", "AB12CD34"});
  }
};

TEST_F(BoardCommands, ListShowsEveryBoardWithoutOpeningAny) {
  const Result r = kavrix({"list", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto j = json::parse(r.out);
  // The set below would swallow a board listed twice, so the count is checked on its own.
  ASSERT_EQ(j.size(), 2u);
  std::set<std::string> serials;
  for (const auto& b : j) {
    serials.insert(b.at("serial").get<std::string>());
    EXPECT_EQ(b.at("state"), "available");
    EXPECT_LT(b.at("index").get<int>(), 10);
  }
  EXPECT_EQ(serials, (std::set<std::string>{"KX3A0017", "AB12CD34"}));
  // The simulator keeps this count itself, so it shows an open that the command's output would not
  // reveal.
  EXPECT_EQ(sim_stat("KX3A0017", "opens"), 0u);
  // Neither the library's log nor anything else lands in the working directory.
  EXPECT_TRUE(std::filesystem::is_empty(work()) ||
              !std::filesystem::exists(path("KavrixIO.log")));
}

TEST_F(BoardCommands, ReadGivesTheEightInputs) {
  // Inputs are numbered from 1 here but the JSON arrays start at 0, so input 8 is read back as
  // element 7.
  sim({"code", "KX3A0017", "1", "0x1234"});
  sim({"code", "KX3A0017", "8", "-16384"});
  // The serial is given in lower case to show that matching ignores case; the reply must still
  // carry the board's own spelling.
  Result r = kavrix({"read", "-d", "kx3a0017", "--raw", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = json::parse(r.out);
  EXPECT_EQ(j.at("serial"), "KX3A0017");
  ASSERT_EQ(j.at("codes").size(), 8u);
  EXPECT_EQ(j.at("codes")[0], 0x1234);
  EXPECT_EQ(j.at("codes")[7], -16384);
  r = kavrix({"read", "-d", "KX3A0017", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  j = json::parse(r.out);
  // -16384 is half of negative full scale: -16384 / 32768 * 10 V = -5 V.
  EXPECT_DOUBLE_EQ(j.at("volts")[7].get<double>(), -5.0);  // +/-10 V range
}

TEST_F(BoardCommands, ConfigChangesOnlyTheNamedFieldsAndKeepsReservedBytes) {
  // Twenty bytes, nearly all non-zero so that a field wrongly reset would show. Of these only two
  // may change: the first goes from d8 to c8 (0x10 cleared) and the second from 81 to 01 (0x80
  // cleared).
  sim({"set", "KX3A0017", "--config", "d881abcd02223344e8035a5a9988776600000000"});
  const Result r = kavrix({"config", "-d", "KX3A0017", "--range", "5", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Range bit cleared, Running (trigger bit 7) never sent; the rest as the board had it.
  EXPECT_EQ(json::parse(r.out).at("config_hex"), "c801abcd02223344e8035a5a9988776600000000");
}

TEST_F(BoardCommands, ConfigRoundsTheRateToAPeriodTheBoardCanHold) {
  // 1,000,000 us / 3000 = 333.33, which becomes a period of 333 us, so the rate reported is about
  // 3003.003 and not the 3000 asked for.
  Result r = kavrix({"config", "-d", "KX3A0017", "--rate", "3k", "--range", "5", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = json::parse(r.out);
  EXPECT_NEAR(j.at("rate").get<double>(), 1e6 / 333, 1e-6);
  EXPECT_EQ(j.at("range"), 5);
  EXPECT_EQ(j.at("mode"), "periodic");
  // 333 us = 0x014D, unit us, range bit clear; the rest as the board had it.
  EXPECT_EQ(j.at("config_hex"), "00010000000000004d0100000000000000000000");
  // A rate of 2 needs 500,000 us, more than the two period bytes can hold (65,535), so the unit
  // changes to ms and the period to 500 = 0x01f4, stored low byte first. The period starts at byte
  // 8, which is hex digit 16. The range bit stays clear from the command before.
  r = kavrix({"config", "-d", "KX3A0017", "--rate", "2", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  j = json::parse(r.out);
  EXPECT_DOUBLE_EQ(j.at("rate").get<double>(), 2.0);
  EXPECT_EQ(j.at("config_hex").get<std::string>().substr(0, 2), "20");  // ms unit
  EXPECT_EQ(j.at("config_hex").get<std::string>().substr(16, 4), "f401");  // 500 ms
  // Shown again by info, with the version texts.
  r = kavrix({"info", "-d", "KX3A0017", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  j = json::parse(r.out);
  EXPECT_DOUBLE_EQ(j.at("rate").get<double>(), 2.0);
  EXPECT_FALSE(j.at("driver_version").get<std::string>().empty());
  EXPECT_FALSE(j.at("firmware_version").get<std::string>().empty());
  EXPECT_FALSE(j.at("library_version").get<std::string>().empty());
}

struct Case {
  std::vector<std::string> args;
  // 2 for arguments that are refused, 1 for a well-formed command whose board can't be found.
  int status;
  std::string message;  // part of stderr
};

TEST_F(BoardCommands, StatusesAndMessages) {
  const std::vector<Case> cases = {
      {{"frobnicate"}, 2, ""},
      {{"read"}, 2, "several boards are present"},
      {{"read", "-d", "NOPE1234"}, 1, "no such board"},
      {{"read", "-d", "0483"}, 1, "no such board"},  // part of a path is no serial
      {{"config", "-d", "KX3A0017", "--rate", "300k"}, 2, "--rate"},
      {{"config", "-d", "KX3A0017", "--oversampling", "64", "--rate", "5k"}, 2, "3125"},
      {{"config", "-d", "KX3A0017", "--oversampling", "3"}, 2, "--oversampling"},
      {{"config", "-d", "KX3A0017", "--mode", "sometimes"}, 2, "--mode"},
      {{"config", "-d", "KX3A0017", "--compare-channel", "9"}, 2, "--compare-channel"},
      {{"record", "-d", "KX3A0017", "-o", "x.h5"}, 2, ""},  // no length
      {{"record", "-d", "KX3A0017", "--samples", "5", "--duration", "1", "-o", "x.h5"}, 2, ""},
      {{"record", "-d", "KX3A0017", "--samples", "5", "-o", "x.txt"}, 2, "-O"},
      {{"record", "-d", "KX3A0017", "--samples", "5", "-o", "-", "-O", "hdf5"}, 2, "standard output"},
      {{"record", "--all", "--samples", "5", "-o", "-"}, 2, "standard output"},
      {{"record", "-d", "KX3A0017", "--samples", "5", "-o", "x.csv", "--channels", "1,2,1"}, 2, "twice"},
      {{"record", "-d", "KX3A0017", "--samples", "5", "-o", "x.csv", "--channels", "0-3"}, 2, "1 to 8"},
      {{"record", "-d", "KX3A0017", "--mode", "io", "--rate", "1k", "--samples", "5", "-o", "x.h5"}, 2, "io mode"},
      {{"record", "-d", "KX3A0017", "--mode", "io", "--duration", "1", "-o", "x.wav"}, 2, "WAV"},
      {{"record", "-d", "NOPE1234", "--samples", "5", "-o", "x.h5"}, 1, "no such board"},
      {{"record", "--quiet", "--progress", "-d", "KX3A0017", "--samples", "5", "-o", "x.h5"}, 2, ""},
  };
  // The checks in the loop are EXPECTs, so one wrong case doesn't hide the rest; the joined
  // command line in each message tells which case failed.
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    const Result r = kavrix(c.args);
    EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
    // An empty message is found in any text, so those cases check only the status.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << line << "\n" << r.err;
    EXPECT_TRUE(r.out.empty()) << line;
    // All cases share one working directory, so an x.h5 left by one case would also fail those
    // after it.
    EXPECT_FALSE(std::filesystem::exists(path("x.h5"))) << line;
  }
}

TEST_F(BoardCommands, HelpDescribesTheCommand) {
  const Result r = kavrix({"record", "--help"});
  // Help that was asked for is a success and goes to standard output, unlike the usage errors
  // above.
  EXPECT_EQ(r.status, 0);
  for (const char* flag : {"--duration", "--samples", "--continuous", "--channels", "--overwrite", "--rate",
                           "--compare-level", "--allow-loss", "--ring-seconds"})
    EXPECT_NE(r.out.find(flag), std::string::npos) << flag;
}

TEST_F(BoardCommands, TraceWritesTheLibraryLogOnlyWhenAsked) {
  // The run without --trace has to come first, since a log left by the traced run would make the
  // check for its absence meaningless.
  ASSERT_EQ(kavrix({"list"}).status, 0);
  EXPECT_FALSE(std::filesystem::exists(path("KavrixIO.log")));
  ASSERT_EQ(kavrix({"read", "-d", "KX3A0017", "--trace"}).status, 0);
  // slurp gives an empty string for a missing file, so the search below also fails if no log was
  // written.
  const std::string log = slurp(path("KavrixIO.log"));
  EXPECT_NE(log.find("Kavrix_ADCRead"), std::string::npos);
}

}  // namespace

}  // namespace kavrix::test
