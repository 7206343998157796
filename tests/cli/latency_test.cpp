// The reader's latency target: given with --latency within its range, refused
// where there is no FIFO, an older driver polled with one note, and a stop
// that is never held up by a wait.
#include <signal.h>

#include <chrono>
#include <filesystem>

#include "cli_fixture.hpp"
#include "recording_check.hpp"

namespace kavrix::test {
namespace {

constexpr const char* kBoard = "KX3A0017";

class Latency : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    start_sim({kBoard});
    counter(kBoard);
  }
};

TEST_F(Latency, EveryConversionArrivesWhateverTheLatencyAndBadValuesAreBadUsage) {
  struct Row {
    const char* latency;
    int status;
  };
  const Row rows[] = {{"0.25", 0}, {"1", 0}, {"1000", 0}, {"0.2", 2}, {"1001", 2}, {"abc", 2}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.latency);
    const Result r = kavrix({"record", "--rate", "10k", "-d", kBoard, "--samples", "10000", "--latency", row.latency,
                             "-o", "rec.h5", "--overwrite"});
    ASSERT_EQ(r.status, row.status) << r.err;
    if (row.status != 0) {
      EXPECT_NE(r.err.find("--latency"), std::string::npos) << r.err;
      continue;
    }
    const auto b = read_h5(path("rec.h5"), kBoard);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->rows(), 10000u);
    EXPECT_TRUE(b->gaps.empty());
    EXPECT_EQ(check_counter(b->codes, b->cols, 0, b->firstIndex, b->gaps), "");
    EXPECT_EQ(r.err.find("cannot wait"), std::string::npos) << r.err;
    // One host-time row per 100 ms at most, however small the blocks: a
    // second of recording has about ten.
    EXPECT_GE(b->hostTime.size() / 2, 1u);
    EXPECT_LE(b->hostTime.size() / 2, 20u);
  }
}

TEST_F(Latency, AnOlderDriverIsPolledAndSaysSoOnce) {
  sim({"fault", kBoard, "unknown", "--count", "0"});
  const Result r = kavrix({"record", "--rate", "10k", "-d", kBoard, "--samples", "20000", "-o", "rec.h5"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string note = "board KX3A0017: the driver cannot wait for conversions (an older driver)";
  const auto at = r.err.find(note);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(note, at + 1), std::string::npos) << "said once";
  const auto b = read_h5(path("rec.h5"), kBoard);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->rows(), 20000u);
  EXPECT_EQ(check_counter(b->codes, b->cols, 0, b->firstIndex, b->gaps), "");
}

// The longest latency asks the driver to wait for a second of conversions;
// Ctrl-C still ends the recording at once, with everything up to the stop.
TEST_F(Latency, CtrlCIsNotHeldUpByAWait) {
  auto child = kavrix_background({"record", "--rate", "1k", "-d", kBoard, "--continuous", "--latency", "1000", "-o",
                                  "rec.h5"});
  ASSERT_TRUE(eventually([&] {
    const auto b = read_h5(path("rec.h5"), kBoard, true);
    return b && b->rows() > 0;
  }));
  const auto start = std::chrono::steady_clock::now();
  child->signal(SIGINT);
  EXPECT_EQ(child->wait(std::chrono::seconds(30)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  const auto b = read_h5(path("rec.h5"), kBoard);
  ASSERT_TRUE(b);
  EXPECT_GT(b->rows(), 0u);
  EXPECT_EQ(b->endReason, "stopped");
  EXPECT_EQ(check_counter(b->codes, b->cols, 0, b->firstIndex, b->gaps), "");
}

}  // namespace
}  // namespace kavrix::test
