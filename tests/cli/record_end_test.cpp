// How a recording ended, as each file says it: every way a user meets an
// end of the kavrix command, read back from the file itself (or, for
// standard output, from the summary).
#include <signal.h>

#include <filesystem>
#include <functional>

#include "cli_fixture.hpp"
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
      const auto size = std::filesystem::file_size(path(file), ec);  // -1 while it does not exist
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

}  // namespace

}  // namespace kavrix::test
