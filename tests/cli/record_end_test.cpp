// How a recording ended, as each file says it: every way a user meets an
// end of the kavrix command, read back from the file itself (or, for
// standard output, from the summary); and a killed one, read back.
#include <signal.h>

#include <filesystem>
#include <functional>

#include "cli_fixture.hpp"
#include "kavrix/acq/recording_reader.hpp"
#include "recording_check.hpp"

namespace kavrix::test {

namespace {

constexpr const char* kBoard = "KX3A0017";

class RecordEnd : public CliTest {
 protected:
  // The file has grown past its header: sampling is under way.
  bool recording(const std::string& file) {
    return eventually([&] {
      std::error_code ec;
      const auto size = std::filesystem::file_size(path(file), ec);
      return !ec && size > 64 * 1024;
    });
  }
};

TEST_F(RecordEnd, EachWayARecordingEndsIsStoredInItsFile) {
  struct Case {
    const char* file;
    std::vector<std::string> args;
    std::function<void(Child&)> act = nullptr;  // what ends it; none: it ends by itself
    int status;
    StoredEnd end;
  };
  const auto signal = [](int sig) { return [sig](Child& c) { c.signal(sig); }; };
  const Case cases[] = {
      {.file = "count.csv", .args = {"--samples", "20000"}, .status = 0, .end = {"finished", 20000, true}},
      {.file = "time.h5", .args = {"--duration", "1.5"}, .status = 0, .end = {"finished", 15000, true}},
      {.file = "term.h5", .args = {"--continuous"}, .act = signal(SIGTERM), .status = 0, .end = {"stopped", 0, true}},
      {.file = "int.bin", .args = {"--continuous"}, .act = signal(SIGINT), .status = 0, .end = {"stopped", 0, true}},
      {.file = "gone.wav",
       .args = {"--continuous"},
       .act = [this](Child&) { sim({"unplug", kBoard}); },
       .status = 1,
       .end = {"board_left", 0, true}},
      {.file = "fault.h5",
       .args = {"--samples", "100000000"},
       .act = [this](Child&) { sim({"fault", kBoard, "fail", "--count", "0"}); },
       .status = 1,
       .end = {"source_failed", 100000000, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    start_sim({kBoard});
    std::vector<std::string> args{"record", "-d", kBoard, "--rate", "10k", "-o", c.file};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto child = kavrix_background(args);
    if (c.act) {
      ASSERT_TRUE(recording(c.file)) << child->err();
      c.act(*child);
    }
    EXPECT_EQ(child->wait(), c.status) << child->err();
    EXPECT_EQ(read_end(path(c.file)), c.end);
    // The summary names any end but the planned one.
    if (c.end.endReason != "finished") {
      EXPECT_NE(child->err().find(", " + c.end.endReason), std::string::npos) << child->err();
    }
    stop_sim();
  }
}

// A reader that closes standard output ends the recording as output_closed
// (the file is the pipe, so the summary says it).
TEST_F(RecordEnd, AReaderClosingStandardOutputEndsItAsOutputClosed) {
  start_sim({kBoard});
  const std::string line = std::string(KAVRIX_PATH) + " record -d " + kBoard +
                           " --rate 10k --continuous -o - | head -c 100 >/dev/null";
  Child child({"/bin/sh", "-c", line}, work(), "pipe");
  EXPECT_EQ(child.wait(), 0);  // the pipeline's status is head's
  EXPECT_NE(child.err().find(", output_closed"), std::string::npos) << child.err();
  EXPECT_EQ(child.err().find("write_failed"), std::string::npos) << child.err();
}

// A recording killed in its course reads back as cut off: not complete, no
// end, and its rows a prefix of what was converted (each row's AN1 holds
// its index's counter value, in index order from the first).
TEST_F(RecordEnd, AKilledRecordingReadsBackIncompleteWithAPrefixOfItsRows) {
  start_sim({kBoard});
  counter(kBoard);
  for (const std::string file : {"killed.h5", "killed.csv", "killed.bin"}) {
    SCOPED_TRACE(file);
    std::vector<std::string> args{"record", "-d", kBoard, "--rate", "10k", "--continuous", "-o", file};
    if (file.ends_with(".csv")) args.push_back("--raw");
    auto child = kavrix_background(args);
    ASSERT_TRUE(recording(file)) << child->err();
    if (file.ends_with(".bin")) {  // after the first flush, its small sidecar
      ASSERT_TRUE(eventually([&] { return std::filesystem::exists(path(file) + ".json"); }));
    }
    if (file.ends_with(".h5")) {  // the file's size says nothing of its rows: wait for a flush of some
      ASSERT_TRUE(eventually([&] {
        const auto b = read_h5(path(file), kBoard, true);
        return b && b->rows() > 0;
      }));
    }
    child->signal(SIGKILL);
    child->wait();
    const acq::ReadBack r = acq::read_recording(path(file), "");
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(r.endReason, "");
    ASSERT_GT(r.rows, 0u);
    ASSERT_EQ(r.codes.size(), r.rows * r.channels.size());
    std::vector<Gap> gaps;
    for (const auto& g : r.gaps) gaps.push_back({g.first, g.count, static_cast<uint64_t>(g.cause)});
    EXPECT_EQ(check_counter(r.codes, r.channels.size(), 0, r.firstIndex, gaps), "");
    ASSERT_EQ(r.index.size(), r.rows);
    EXPECT_EQ(r.index.front(), r.firstIndex);
  }
}

}  // namespace

}  // namespace kavrix::test
