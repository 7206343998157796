// The command at its edges: lengths outside their bounds, every stop signal,
// and version texts from a device that are not UTF-8.
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "cli_fixture.hpp"
#include "recording_check.hpp"

namespace kavrix::test {

namespace {

using json = nlohmann::json;
constexpr const char* kBoard = "KX3A0017";

class Edges : public CliTest {};

// A length outside 1..2^63 conversions, or seconds that are not finite,
// above 0 and at most a century, is bad usage before any board is looked
// for; the bounds themselves are taken (the run then fails for want of the
// board named, which no simulator serves here).
TEST_F(Edges, LengthsOutsideTheirBoundsAreBadUsage) {
  struct Case {
    const char* option;
    const char* value;
    int status;
  };
  const Case cases[] = {
      {"--samples", "-1", 2},
      {"--samples", "0", 2},
      {"--samples", "18446744073709551616", 2},  // 2^64
      {"--samples", "18446744073709551615", 2},  // what 2^64 and -1 wrapped to
      {"--samples", "9223372036854775809", 2},   // 2^63 + 1
      {"--samples", "1e6", 2},
      {"--samples", "abc", 2},
      {"--duration", "nan", 2},
      {"--duration", "inf", 2},
      {"--duration", "1e300", 2},
      {"--duration", "-5", 2},
      {"--duration", "abc", 2},
      {"--duration", "0", 2},
      {"--duration", "3155760001", 2},  // a century and a second
      {"--samples", "9223372036854775808", 1},
      {"--duration", "3155760000", 1},
      {"--duration", "0.001", 1},
  };
  for (const auto& c : cases) {
    const std::string line = std::string(c.option) + " " + c.value;
    const Result r = kavrix({"record", "-d", "NOPE1234", c.option, c.value, "-o", "x.h5"});
    EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
    if (c.status == 2) {
      const std::string expected = std::string(c.option) + ": " + c.value + " is not ";
      EXPECT_NE(r.err.find(expected), std::string::npos) << line << "\n" << r.err;
    } else {
      EXPECT_NE(r.err.find("no such board"), std::string::npos) << line << "\n" << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(path("x.h5"))) << line;
  }
}

// SIGINT, SIGTERM and SIGHUP each end a recording cleanly: the FIFO
// drained, the file closed whole and saying it was stopped, as the summary
// does.
TEST_F(Edges, EveryStopSignalEndsARecordingCleanly) {
  start_sim({kBoard});
  counter(kBoard);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    const std::string file = "stop" + std::to_string(sig) + ".h5";
    auto child = kavrix_background({"record", "--rate", "10k", "-d", kBoard, "--continuous", "-o", file});
    ASSERT_TRUE(eventually([&] {
      auto b = read_h5(path(file), kBoard, true);
      return b && b->rows() >= 1000;
    })) << sig;
    child->signal(sig);
    ASSERT_EQ(child->wait(), 0) << sig << "\n" << child->err();
    EXPECT_NE(child->err().find(", stopped"), std::string::npos) << sig << "\n" << child->err();
    const auto b = read_h5(path(file), kBoard);
    ASSERT_TRUE(b) << sig;
    EXPECT_EQ(b->complete, 1u) << sig;
    EXPECT_EQ(b->endReason, "stopped") << sig;
    EXPECT_EQ(b->produced, b->rows() + b->lost()) << sig;
    EXPECT_EQ(check_counter(b->codes, b->cols, 0, b->firstIndex, b->gaps), "") << sig;
  }
  // A second signal ends it at once (another kind: two of one kind sent
  // together may arrive as one).
  auto twice = kavrix_background({"record", "--rate", "10k", "-d", kBoard, "--continuous", "-o", "twice.h5"});
  ASSERT_TRUE(eventually([&] {
    auto b = read_h5(path("twice.h5"), kBoard, true);
    return b && b->rows() >= 1000;
  }));
  twice->signal(SIGHUP);
  twice->signal(SIGTERM);
  EXPECT_EQ(twice->wait(), 130);
}

// A device whose version texts hold bytes that are not UTF-8 (an overlong
// form, lone continuation and lead bytes, a sequence cut at the end) and
// control characters: each such byte is shown and stored as U+FFFD, valid
// characters as they are, in info --json and in every file's metadata.
TEST_F(Edges, VersionTextsThatAreNotUtf8AreShownAndStoredRepaired) {
  start_sim({kBoard});
  // "\xC0\x80KX\nV1" and "KX8 \xFF\xFE fw \xC2\xB5\xE2\x82".
  sim({"set", kBoard, "--hex", "--driver-version", "c0804b580a5631", "--firmware-version",
       "4b583820fffe20667720c2b5e282"});
  const std::string driver = "\uFFFD\uFFFDKX\uFFFDV1";
  const std::string firmware = "KX8 \uFFFD\uFFFD fw \u00B5\uFFFD\uFFFD";

  const Result info = kavrix({"info", "-d", kBoard, "--json"});
  ASSERT_EQ(info.status, 0) << info.err;
  const json j = json::parse(info.out);
  EXPECT_EQ(j.at("driver_version"), driver);
  EXPECT_EQ(j.at("firmware_version"), firmware);

  const Result bin = kavrix({"record", "--rate", "10k", "-d", kBoard, "--samples", "100", "-o", "v.bin"});
  ASSERT_EQ(bin.status, 0) << bin.err;
  const json side = json::parse(slurp(path("v.bin.json")));
  EXPECT_EQ(side.at("driver_version"), driver);
  EXPECT_EQ(side.at("firmware_version"), firmware);

  const Result csv = kavrix({"record", "--rate", "10k", "-d", kBoard, "--samples", "100", "-o", "v.csv"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  const std::string text = slurp(path("v.csv"));
  EXPECT_NE(text.find("# driver_version: " + driver + "\n"), std::string::npos) << text.substr(0, 600);
  EXPECT_NE(text.find("# firmware_version: " + firmware + "\n"), std::string::npos) << text.substr(0, 600);
}

}  // namespace

}  // namespace kavrix::test
