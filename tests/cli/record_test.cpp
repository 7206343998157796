// Recordings read back: every stored row carries its index's counter value,
// holes add up to what the simulator dropped, and the files stay valid
// through signals, SIGKILL and unplugging.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sndfile.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli_fixture.hpp"
#include "recording_check.hpp"

namespace kavrix::test {

namespace {

using json = nlohmann::json;
// The one board the readers here look up; rows_appear reads no other, so a test with a second
// board can wait only on this one.
constexpr const char* kBoard = "KX3A0017";

class Record : public CliTest {
 protected:
  // Starts the simulator first and then puts each board into counter mode, on which every later
  // check_counter call depends. `fifoBytes` is in bytes, not conversions: one conversion is eight
  // int16 codes, 16 bytes.
  void start(std::size_t fifoBytes = 0, std::vector<std::string> boards = {kBoard}) {
    start_sim(boards, fifoBytes);
    for (const auto& b : boards) counter(b);
  }
  // Puts the subcommand and a fixed 10 kSPS rate before the test's own options. The counts and
  // times in the tests rest on that rate: 20000 samples take 2 s, and a 5 ms ring holds 50
  // conversions.
  std::vector<std::string> args(std::vector<std::string> more) {
    std::vector<std::string> a{"record", "--rate", "10k"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  // Waits until a SWMR reader sees at least `rows` rows in the file.
  bool rows_appear(const std::string& file, std::size_t rows) {
    // The file may not exist or hold the board yet, so an empty result counts as "not yet" and the
    // poll goes on. `file` must be a full path, while the command gets bare names resolved in its
    // work directory.
    return eventually([&] {
      auto b = read_h5(file, kBoard, true);
      return b && b->rows() >= rows;
    });
  }
};

TEST_F(Record, Hdf5HoldsEveryConversionInIndexOrderWithItsMetadata) {
  start();
  const Result r = kavrix(args({"-d", kBoard, "--samples", "20000", "-o", "rec.h5"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("KX3A0017: 20000 conversions written, 0 lost"), std::string::npos) << r.err;
  const auto b = read_h5(path("rec.h5"), kBoard);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->cols, 8u);
  EXPECT_EQ(b->rows(), 20000u);
  EXPECT_TRUE(b->gaps.empty());
  EXPECT_EQ(check_counter(b->codes, b->cols, 0, b->firstIndex, b->gaps), "");
  EXPECT_EQ(b->complete, 1u);
  EXPECT_EQ(b->produced, 20000u);
  EXPECT_DOUBLE_EQ(b->rateHz, 10000.0);
  EXPECT_EQ(b->serial, kBoard);
  EXPECT_EQ(b->channels, (std::vector<std::string>{"AN1", "AN2", "AN3", "AN4", "AN5", "AN6", "AN7", "AN8"}));
  EXPECT_EQ(b->startUtc.size(), 27u) << b->startUtc;  // 2024-05-01T12:00:00.123456Z
  ASSERT_FALSE(b->hostTime.empty());
  // hostTime is a flat list of pairs with the conversion index first, so element 0 is the index of
  // the first host-time row; it has to match the first stored row.
  EXPECT_EQ(b->hostTime[0], b->firstIndex);
  // An existing file is refused, and replaced with --overwrite.
  const Result again = kavrix(args({"-d", kBoard, "--samples", "100", "-o", "rec.h5"}));
  // A refused output is a run-time failure, status 1; status 2 is kept for bad usage, as with the
  // unknown extension in the next test.
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("file exists"), std::string::npos) << again.err;
  ASSERT_EQ(kavrix(args({"-d", kBoard, "--samples", "100", "-o", "rec.h5", "--overwrite"})).status, 0);
  // 100 rows, not 20100 or 20000, show that the old contents were replaced rather than extended or
  // kept.
  EXPECT_EQ(read_h5(path("rec.h5"), kBoard)->rows(), 100u);
}

// The closing line per board, and the format chosen from the name or the
// extension with the command's own words when it cannot be.
TEST_F(Record, SummaryLineAndTheFormatsWords) {
  start();
  const Result file = kavrix(args({"-d", kBoard, "--samples", "500", "-o", "s.csv"}));
  ASSERT_EQ(file.status, 0) << file.err;
  // The newline in the pattern makes the file name the last item of the line: a recording that
  // reached its planned count adds no end reason, whereas one ended by a signal shows ", stopped".
  EXPECT_NE(file.err.find("KX3A0017: 500 conversions written, 0 lost (fifo 0, recorder 0, transport 0), "
                          "10000.000 Hz, s.csv\n"),
            std::string::npos)
      << file.err;
  const Result out = kavrix(args({"-d", kBoard, "--samples", "500", "-o", "-"}));
  ASSERT_EQ(out.status, 0) << out.err;
  // Without -O, standard output gets bin. The exact size, 500 x 16 = 8000 bytes, also shows that
  // no summary text got mixed into the data; that goes to standard error.
  EXPECT_EQ(out.out.size(), 500u * 16);  // bin: eight int16 columns
  EXPECT_NE(out.err.find("(fifo 0, recorder 0, transport 0), 10000.000 Hz, standard output\n"), std::string::npos)
      << out.err;
  const Result unknown = kavrix(args({"-d", kBoard, "--samples", "5", "-o", "s.txt"}));
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("cannot tell the format of s.txt from its extension; give -O hdf5|csv|wav|bin"),
            std::string::npos)
      << unknown.err;
  const Result wav = kavrix(args({"-d", kBoard, "--samples", "5", "-o", "-", "-O", "wav"}));
  EXPECT_EQ(wav.status, 2);
  EXPECT_NE(wav.err.find("wav cannot go to standard output; use -O bin or -O csv"), std::string::npos) << wav.err;
}

TEST_F(Record, HolesAreCountedExactlyAndMakeStatus3) {
  // 64 conversions of FIFO at 10 kSPS: 6.4 ms, and the recorder is stopped
  // for a while, so the FIFO overflows.
  start(64 * 16);
  auto child = kavrix_background(args({"-d", kBoard, "--samples", "30000", "-o", "rec.h5"}));
  // Stopping the child before it samples would leave nothing to overflow, so a stored row must be
  // seen first.
  ASSERT_TRUE(rows_appear(path("rec.h5"), 1));
  child->signal(SIGSTOP);
  // The simulator is a separate process and goes on converting while the recorder is stopped. The
  // recorder is resumed only once a drop is certain, which avoids guessing a sleep time.
  ASSERT_TRUE(eventually([&] { return sim_stat(kBoard, "dropped") > 0; }));
  child->signal(SIGCONT);
  ASSERT_EQ(child->wait(), 3) << child->err();
  const auto b = read_h5(path("rec.h5"), kBoard);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->gaps.empty());
  EXPECT_EQ(check_counter(b->codes, b->cols, 0, b->firstIndex, b->gaps), "");
  // --samples counts conversions made, not rows stored: lost ones use up the target too, so 30000
  // is the sum and the file holds fewer rows.
  EXPECT_EQ(b->rows() + b->lost(), 30000u);
  EXPECT_EQ(b->lost(), sim_stat(kBoard, "dropped"));
  EXPECT_EQ(b->lostFifo, b->lost());
  EXPECT_EQ(b->produced, 30000u);
  // Cause 0 is the FIFO, the same numbering as the gap parser in the next test uses (1 recorder, 2
  // transport).
  for (const auto& g : b->gaps) EXPECT_EQ(g.cause, 0u);
  // --allow-loss makes the same outcome a success.
  auto allowed = kavrix_background(args({"-d", kBoard, "--samples", "20000", "-o", "b.h5", "--allow-loss"}));
  ASSERT_TRUE(rows_appear(path("b.h5"), 1));
  allowed->signal(SIGSTOP);
  ASSERT_TRUE(eventually([&] { return sim_stat(kBoard, "dropped") > 0; }));
  allowed->signal(SIGCONT);
  EXPECT_EQ(allowed->wait(), 0) << allowed->err();
}

TEST_F(Record, ASlowConsumerLosesToTheRecorderNotSilently) {
  // A ring of 5 ms and a writer stuck on a full pipe: the holes are the
  // recorder's, and the FIFO loses nothing.
  start();
  const std::string fifo = path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reading end first (so that the child's open does not wait), but
  // no reading until the recorder had to drop.
  const int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rd, 0);
  auto child = kavrix_background(args({"-d", kBoard, "--samples", "20000", "-o", "-", "-O", "bin",
                                       "--ring-seconds", "0.005"}),
                                 fifo);
  ::fcntl(rd, F_SETFL, 0);
  std::string data;
  // The pipe holds 4096 conversions, the ring 50: twice that much made means
  // the recorder has had to drop.
  ASSERT_TRUE(eventually([&] { return sim_stat(kBoard, "produced") > 10000; }));
  char buf[65536];
  // O_NONBLOCK has been cleared, so read waits for data and returns 0 only when the child's
  // writing end is closed. Were it still set, an empty pipe would give -1 and end the loop with
  // data missing.
  for (ssize_t n; (n = ::read(rd, buf, sizeof buf)) > 0;) data.append(buf, static_cast<std::size_t>(n));
  ::close(rd);
  // The wait must follow the draining: 20000 conversions are up to 320000 bytes, far more than the
  // pipe holds, and a child blocked in a write would not exit.
  ASSERT_EQ(child->wait(), 3) << child->err();
  std::vector<Gap> gaps;
  std::istringstream lines(child->err());
  for (std::string line; std::getline(lines, line);) {
    unsigned long long first = 0, count = 0;
    char cause[16] = {};
    // Raw bytes on standard output have no place for holes, so they are taken from the "gap" lines
    // on standard error. %15s leaves room for the terminator in cause[16], and lines that do not
    // yield all three fields are skipped.
    if (std::sscanf(line.c_str(), "gap first=%llu count=%llu cause=%15s", &first, &count, cause) == 3)
      gaps.push_back({first, count, std::string(cause) == "fifo" ? 0u : std::string(cause) == "recorder" ? 1u : 2u});
  }
  ASSERT_FALSE(gaps.empty());
  std::vector<int16_t> codes(data.size() / 2);
  std::memcpy(codes.data(), data.data(), codes.size() * 2);
  uint64_t lost = 0;
  for (const auto& g : gaps) lost += g.count;
  EXPECT_EQ(codes.size() / 8 + lost, 20000u);
  // The stream carries no indices, so rows are matched to counter values from index 0 with the
  // help of the parsed gaps; a wrong gap line would shift every row after it.
  EXPECT_EQ(check_counter(codes, 8, 0, 0, gaps), "");
  // No drop in the simulator proves that the FIFO was still being emptied while the writer was
  // stuck, so all the loss happened in the recorder.
  EXPECT_EQ(sim_stat(kBoard, "dropped"), 0u);
  EXPECT_NE(child->err().find("recorder " + std::to_string(lost)), std::string::npos) << child->err();
}

TEST_F(Record, CsvWavAndBinCarryTheSameConversions) {
  start();
  // CSV with chosen columns, as codes.
  Result r = kavrix(args({"-d", kBoard, "--samples", "500", "-o", "a.csv", "--channels", "3,1", "--raw"}));
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream csv(slurp(path("a.csv")));
  std::vector<int16_t> an1;
  std::string line;
  bool header = false;
  uint64_t expectIndex = 0;
  while (std::getline(csv, line)) {
    // Metadata lines start with "#"; the first line without it is the column header, and all later
    // ones are data.
    if (line.rfind("#", 0) == 0) continue;
    if (!header) {
      EXPECT_EQ(line, "index,time_s,AN3,AN1");
      header = true;
      continue;
    }
    unsigned long long index = 0;
    double t = 0;
    int a3 = 0, a1 = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%llu,%lf,%d,%d", &index, &t, &a3, &a1), 4) << line;
    EXPECT_EQ(index, expectIndex++);
    // Time follows from index and rate: index 250 at 10 kSPS is 0.025 s.
    EXPECT_NEAR(t, index / 10000.0, 1e-6);
    an1.push_back(static_cast<int16_t>(a1));
  }
  EXPECT_EQ(an1.size(), 500u);
  // Only AN1 was collected, so the array has one column and the counter is in column 0.
  EXPECT_EQ(check_counter(an1, 1, 0, 0, {}), "");
  EXPECT_NE(slurp(path("a.csv")).find("# rate_hz: 10000.000000"), std::string::npos);

  // WAV: 8 channels at 10000 Hz.
  r = kavrix(args({"-d", kBoard, "--samples", "700", "-o", "a.wav"}));
  ASSERT_EQ(r.status, 0) << r.err;
  // libsndfile needs the format field to be zero when opening a file for reading, hence the zeroed
  // struct.
  SF_INFO info{};
  SNDFILE* f = sf_open(path("a.wav").c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(info.samplerate, 10000);
  EXPECT_EQ(info.channels, 8);
  // A frame is one sample of each channel, so 700 frames are 5600 codes. This is an assertion
  // because the buffer and the read below are sized for exactly that.
  ASSERT_EQ(info.frames, 700);
  std::vector<int16_t> frames(700 * 8);
  EXPECT_EQ(sf_readf_short(f, frames.data(), 700), 700);
  // The string belongs to the open SNDFILE, so it is examined before sf_close.
  const char* comment = sf_get_string(f, SF_STR_COMMENT);
  ASSERT_NE(comment, nullptr);
  EXPECT_NE(std::string(comment).find("volts_per_code="), std::string::npos);
  sf_close(f);
  EXPECT_EQ(check_counter(frames, 8, 0, 0, {}), "");

  // bin to a file: the sidecar.
  r = kavrix(args({"-d", kBoard, "--samples", "600", "-o", "a.bin"}));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string bin = slurp(path("a.bin"));
  // Fatal on mismatch, since the memcpy below copies bin.size() bytes into a buffer of 600 x 8
  // codes, 9600 bytes.
  ASSERT_EQ(bin.size(), 600u * 16);
  std::vector<int16_t> codes(600 * 8);
  std::memcpy(codes.data(), bin.data(), bin.size());
  EXPECT_EQ(check_counter(codes, 8, 0, 0, {}), "");
  const auto side = json::parse(slurp(path("a.bin.json")));
  EXPECT_EQ(side.at("complete"), 1);
  EXPECT_EQ(side.at("produced"), 600);
  EXPECT_EQ(side.at("serial"), kBoard);
  EXPECT_TRUE(side.at("gaps").empty());
  EXPECT_FALSE(side.at("host_time").empty());

  // bin to standard output.
  r = kavrix(args({"-d", kBoard, "--samples", "300", "-o", "-"}));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.size(), 300u * 16);
  EXPECT_NE(r.err.find("300 conversions written"), std::string::npos);
}

TEST_F(Record, SeveralBoardsShareOneHdf5FileOrGetAFileEach) {
  start(0, {kBoard, "AB12CD34"});
  Result r = kavrix(args({"--all", "--samples", "1000", "-o", "both.h5"}));
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* s : {kBoard, "AB12CD34"}) {
    const auto b = read_h5(path("both.h5"), s);
    ASSERT_TRUE(b) << s;
    // --samples applies to each board, not to the total: both have 1000 rows under their own
    // serial.
    EXPECT_EQ(b->rows(), 1000u);
    EXPECT_EQ(check_counter(b->codes, b->cols, 0, b->firstIndex, b->gaps), "") << s;
  }
  // CSV output is split by board, with the serial put between the stem and the extension: each.csv
  // becomes each_KX3A0017.csv.
  r = kavrix(args({"-d", kBoard, "-d", "AB12CD34", "--samples", "100", "-o", "each.csv"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(path("each_KX3A0017.csv")));
  EXPECT_TRUE(std::filesystem::exists(path("each_AB12CD34.csv")));
}

TEST_F(Record, SigkillLeavesAnHdf5FileThatOpensAndChecks) {
  start();
  auto child = kavrix_background(args({"-d", kBoard, "--continuous", "-o", "killed.h5"}));
  ASSERT_TRUE(rows_appear(path("killed.h5"), 15000));
  child->signal(SIGKILL);
  child->wait();
  // Read as a file still being written (the last argument), because the killed process never
  // closed it.
  const auto b = read_h5(path("killed.h5"), kBoard, true);
  ASSERT_TRUE(b);
  // Rows a reader has already seen must survive the kill; `complete` stays 0 because only an
  // orderly end sets it.
  EXPECT_GE(b->rows(), 15000u);
  EXPECT_EQ(b->complete, 0u);
  EXPECT_EQ(check_counter(b->codes, b->cols, 0, b->firstIndex, b->gaps), "");
}

TEST_F(Record, ASignalStopsCleanlyAndASecondEndsAtOnce) {
  start();
  auto child = kavrix_background(args({"-d", kBoard, "--continuous", "-o", "stop.h5"}));
  ASSERT_TRUE(rows_appear(path("stop.h5"), 1000));
  child->signal(SIGINT);
  ASSERT_EQ(child->wait(), 0) << child->err();
  EXPECT_NE(child->err().find(", stopped"), std::string::npos) << child->err();
  const auto b = read_h5(path("stop.h5"), kBoard);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->complete, 1u);
  // --continuous has no planned count to compare with, so the file's own total must equal its rows
  // plus its losses.
  EXPECT_EQ(b->produced, b->rows() + b->lost());
  EXPECT_EQ(check_counter(b->codes, b->cols, 0, b->firstIndex, b->gaps), "");

  auto twice = kavrix_background(args({"-d", kBoard, "--continuous", "-o", "twice.h5"}));
  ASSERT_TRUE(rows_appear(path("twice.h5"), 1000));
  // Two different signals are used because a second copy of a signal still pending would be merged
  // with the first, and the child would see only one.
  twice->signal(SIGTERM);
  twice->signal(SIGINT);
  // 130 is 128 + 2, the number of SIGINT, by the shell's convention.
  EXPECT_EQ(twice->wait(), 130);
}

TEST_F(Record, AnUnplugEndsWithStatus1AndKeepsWhatWasRecorded) {
  start();
  auto child = kavrix_background(args({"-d", kBoard, "--continuous", "-o", "gone.h5"}));
  ASSERT_TRUE(rows_appear(path("gone.h5"), 2000));
  sim({"unplug", kBoard});
  ASSERT_EQ(child->wait(), 1) << child->err();
  EXPECT_NE(child->err().find("left"), std::string::npos) << child->err();
  // Opened as a finished file, unlike after SIGKILL: the recorder outlives the board and closes
  // its output before it exits with 1.
  const auto b = read_h5(path("gone.h5"), kBoard);
  ASSERT_TRUE(b);
  EXPECT_GE(b->rows(), 2000u);
  EXPECT_EQ(check_counter(b->codes, b->cols, 0, b->firstIndex, b->gaps), "");
}

TEST_F(Record, ABusyBoardAndAnUnwritableOutputFail) {
  start();
  auto holder = kavrix_background(args({"-d", kBoard, "--continuous", "-o", "hold.h5"}));
  // A stored row shows that the holder has the board; without this wait the read might get there
  // first and succeed.
  ASSERT_TRUE(rows_appear(path("hold.h5"), 1));
  Result r = kavrix({"read", "-d", kBoard});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("busy"), std::string::npos) << r.err;
  holder->signal(SIGTERM);
  // The board has to be free again, or the next failure could be "busy" instead of the refused
  // output.
  ASSERT_EQ(holder->wait(), 0) << holder->err();
  // /dev/full has no extension to tell the format from, so -O is given; otherwise the command
  // would stop with status 2 for usage.
  r = kavrix(args({"-d", kBoard, "--samples", "20000", "-o", "/dev/full", "-O", "bin"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("refusing to write /dev/full: it is a device"), std::string::npos) << r.err;
}

}  // namespace

}  // namespace kavrix::test
