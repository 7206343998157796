// Recordings read back: what each writer stored comes back as rows, each
// row's index and the holes, whatever the format.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hdf5.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>

#include "kavrix/acq/error.hpp"
#include "kavrix/acq/formats.hpp"
#include "kavrix/acq/recording_reader.hpp"

namespace kavrix::acq {
namespace {

using ::testing::HasSubstr;

// Gives each test its own directory and a known recording to put in it. meta() and write() belong
// together: their first index, length asked for and losses add up, and the expected numbers in the
// tests follow from them.
class RecordingReader : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/kavrix-reader-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // One code in volts for a range of 10 V either way: about 0.000305175781, the figure csv() below
  // writes as text.
  static constexpr double kVpc = 10.0 / 32768;

  static BoardMeta meta(const std::string& serial, std::vector<int> channels) {
    BoardMeta m;
    m.serial = serial;
    // write() reports its first loss at this index, so the two must change together.
    m.firstIndex = 1000;
    m.rateHz = 5000;
    m.voltsPerCode = kVpc;
    m.rangeV = 10;
    m.channels = std::move(channels);
    m.startNs = 1700000000123456789;
    // The sum of what write() hands over: 90 rows stored and 5 + 7 + 3 lost.
    m.requested = 105;
    return m;
  }

  // Indexes 1000..1004 lost (fifo) before the first row, 1005..1064 stored,
  // 1065..1071 lost (recorder), 1072..1101 stored, 1102..1104 lost at the
  // end (transport). Channel c of index i holds (i % 1000) * 8 + c.
  static void write(Sink& sink, std::size_t board, const std::string& serial, bool finish = true) {
    // Blocks carry eight columns whatever channels meta() names. Reading back therefore also shows
    // that the sink picked the right columns in the right order. The modulo keeps the values far
    // inside int16: 999 * 8 + 7 is 7999.
    auto block = [&](uint64_t first, uint64_t count) {
      std::vector<int16_t> codes(count * 8);
      for (uint64_t i = 0; i < count; ++i)
        for (int c = 0; c < 8; ++c) codes[i * 8 + c] = static_cast<int16_t>((first + i) % 1000 * 8 + c);
      sink.block(board, Block{serial, first, count, codes, kVpc, 0});
    };
    // Losses and blocks go in by rising index and leave nothing out: each call starts where the
    // one before ended, from 1000 up to 1105.
    sink.loss(board, {1000, 5, LossCause::Fifo});
    block(1005, 60);
    sink.loss(board, {1065, 7, LossCause::Recorder});
    block(1072, 30);
    sink.loss(board, {1102, 3, LossCause::Transport});
    // Without finish() the file stays as a recording in progress: no totals and no end reason.
    if (!finish) return;
    BoardTotals t;
    t.rows = 90;
    t.lost = {5, 7, 3};
    // Totals are looked up by board number, so the vector is filled up to and including `board`.
    sink.finish(std::vector<BoardTotals>(board + 1, t), FileEnd::Complete);
  }

  // Runs `write` in a child process that ends without closing anything, as
  // a writer that was killed.
  static void killed(const std::function<void()>& write) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // No exception may leave the child, or a second copy of the test runner would go on. A throw
      // becomes exit status 1, which the parent checks. _exit also skips exit handlers, among them
      // the one with which HDF5 closes files still open.
      try {
        write();
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    int status = 0;
    // A failed ASSERT returns from this helper only; the calling test goes on with its next
    // statement.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::string dir_;
};

// One recording goes through each writer and must come back the same. The CSV runs twice, as volts
// and as codes, since only the volts form comes back without codes.
TEST_F(RecordingReader, EveryFormatGivesBackTheRowsTheirIndexesAndTheHoles) {
  struct Case {
    const char* name;
    bool raw;
  };
  for (const Case& c : {Case{"r.h5", false}, Case{"r.bin", false}, Case{"r.csv", false}, Case{"r.csv", true}}) {
    SCOPED_TRACE(std::string(c.name) + (c.raw ? " raw" : ""));
    const std::string p = path(c.name);
    // r.csv is used by two cases, so the second starts without the first one's file.
    std::filesystem::remove(p);
    std::unique_ptr<Sink> sink = std::string(c.name) == "r.h5" ? make_hdf5_sink(p, ExistingFile::Replace)
                                 : std::string(c.name) == "r.bin"
                                     ? make_bin_sink(std::make_unique<OutputFile>(p, ExistingFile::Replace))
                                     : make_csv_sink(std::make_unique<OutputFile>(p, ExistingFile::Replace), c.raw ? CsvValues::Codes : CsvValues::Volts);
    // Channels are counted from zero here and named from one in the file: 6 and 0 come back as AN7
    // and AN1. They are out of order on purpose of the check: a reader or writer that sorted them
    // would swap the columns.
    sink->begin({meta("KXR00001", {6, 0})});
    write(*sink, 0, "KXR00001");
    // An empty serial is enough while the file holds a single board.
    const ReadBack r = read_recording(p, "");
    EXPECT_EQ(r.serial, "KXR00001");
    EXPECT_EQ(r.firstIndex, 1000u);
    EXPECT_EQ(r.rateHz, 5000.0);
    EXPECT_EQ(r.channels, (std::vector<std::string>{"AN7", "AN1"}));
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.endReason, "finished");
    EXPECT_EQ(r.requested, 105u);
    ASSERT_EQ(r.rows, 90u);
    ASSERT_EQ(r.index.size(), 90u);
    for (std::size_t i = 0; i < 90; ++i) {
      // Row 59 is index 1064 and row 60 is 1072: the seven indexes between them were lost.
      const uint64_t expect = i < 60 ? 1005 + i : 1072 + (i - 60);
      ASSERT_EQ(r.index[i], expect) << "row " << i;
      // At index 1005 this gives 5 * 8 + 6 = 46 for AN7 and 40 for AN1.
      const int an7 = static_cast<int>(expect % 1000 * 8 + 6), an1 = static_cast<int>(expect % 1000 * 8);
      if (r.hasCodes) {
        ASSERT_EQ(r.codes[i * 2], an7);
        ASSERT_EQ(r.codes[i * 2 + 1], an1);
      } else {
        // Volts went through decimal text, so they are compared within a tolerance, far below one
        // code's 0.0003 V.
        ASSERT_NEAR(r.volts[i * 2], an7 * kVpc, 1e-6);
        ASSERT_NEAR(r.volts[i * 2 + 1], an1 * kVpc, 1e-6);
      }
    }
    EXPECT_EQ(r.hasCodes, std::string(c.name) != "r.csv" || c.raw);
    // The first and last holes have no stored row outside them, so they can only come from the
    // loss records, not from jumps between rows.
    ASSERT_EQ(r.gaps.size(), 3u);
    EXPECT_EQ(r.gaps[0].first, 1000u);
    EXPECT_EQ(r.gaps[1].count, 7u);
    EXPECT_EQ(r.gaps[1].cause, LossCause::Recorder);
    EXPECT_EQ(r.gaps[2].cause, LossCause::Transport);
  }
}

TEST_F(RecordingReader, AnHdf5FileOfSeveralBoardsNeedsASerialAndAKilledOneReadsToItsFlush) {
  auto sink = make_hdf5_sink(path("two.h5"), ExistingFile::Refuse);
  // The second board has two channels and the first has one, so the channel count below shows
  // which group was read.
  sink->begin({meta("KXR00001", {0}), meta("KXR00002", {0, 1})});
  write(*sink, 0, "KXR00001", false);
  write(*sink, 1, "KXR00002", false);
  // What the reader may count on is what was flushed, as the sink is still open during the reads
  // below.
  sink->flush();
  try {
    read_recording(path("two.h5"), "");
    // Reached only when nothing was thrown. FAIL returns from the test at once.
    FAIL() << "no board was chosen";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::BadSetting);
    // The message has to list the serials to choose from.
    EXPECT_NE(std::string(e.what()).find("KXR00001, KXR00002"), std::string::npos) << e.what();
  }
  // The serial is given in lower case and must still match.
  const ReadBack r = read_recording(path("two.h5"), "kxr00002");  // still being written
  EXPECT_EQ(r.rows, 90u);
  EXPECT_EQ(r.channels.size(), 2u);
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.index.back(), 1101u);
  // A serial the file does not hold is an error, not an empty result.
  EXPECT_THROW(read_recording(path("two.h5"), "KXR00003"), Error);
}

// The length asked for is known from begin(), so it survives the kill, while the end reason is
// written at the end and stays empty.
TEST_F(RecordingReader, EveryFormatKilledAfterAFlushReadsToItAsIncomplete) {
  for (const char* name : {"k.h5", "k.bin", "k.csv"}) {
    SCOPED_TRACE(name);
    const std::string p = path(name);
    // The sink is made inside the child, so the parent never holds the file and only reads what
    // reached the disk.
    killed([&] {
      auto sink = std::string(name) == "k.h5"    ? make_hdf5_sink(p, ExistingFile::Refuse)
                  : std::string(name) == "k.bin" ? make_bin_sink(std::make_unique<OutputFile>(p, ExistingFile::Refuse))
                                                 : make_csv_sink(std::make_unique<OutputFile>(p, ExistingFile::Refuse), CsvValues::Codes);
      sink->begin({meta("KXR00001", {0, 2})});
      write(*sink, 0, "KXR00001", false);
      sink->flush();
    });
    const ReadBack r = read_recording(p, "");
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(r.endReason, "");
    EXPECT_EQ(r.requested, 105u);
    ASSERT_EQ(r.rows, 90u);
    EXPECT_EQ(r.index.front(), 1005u);
    EXPECT_EQ(r.index.back(), 1101u);
    // The last row is index 1101 and its second column is channel 2: 101 * 8 + 2 = 810.
    EXPECT_EQ(r.codes[2 * 89 + 1], 101 * 8 + 2);
    ASSERT_EQ(r.gaps.size(), 3u);
    EXPECT_EQ(r.gaps[1].first, 1065u);
  }
}

// BadSetting is for a request that cannot be met for that format, Output for a file that is
// missing or broken. Each message must name the cause.
TEST_F(RecordingReader, WhatCannotBeReadIsRefusedWithItsReason) {
  std::ofstream(path("r.bin")) << "xxxx";
  std::ofstream(path("r.csv")) << "a,b\n1,2\n";
  std::ofstream(path("r.wav")) << "RIFF";
  // A FIFO never makes a load wait for a writer.
  for (const char* fifo : {"fifo.csv", "fifo.h5", "p.bin.json"}) ASSERT_EQ(::mkfifo(path(fifo).c_str(), 0600), 0);
  // This one is a regular file with a FIFO as its sidecar, so the sidecar needs the same check as
  // the recording itself.
  std::ofstream(path("p.bin")) << "xxxx";
  struct Case {
    std::string name;
    ErrorKind kind;
    const char* says;
  };
  // r.txt is never created: the extension alone must settle the answer. none.h5 is not there
  // either, yet its extension is known, so the file gets the blame.
  for (const Case& c : {Case{"r.wav", ErrorKind::BadSetting, "zero-fills its holes"},
                        Case{"r.txt", ErrorKind::BadSetting, ".h5, .bin and .csv"},
                        Case{"r.bin", ErrorKind::Output, "r.bin.json is missing"},
                        Case{"r.csv", ErrorKind::Output, "not a kavrix CSV"},
                        Case{"none.h5", ErrorKind::Output, "not an HDF5 file"},
                        Case{"fifo.csv", ErrorKind::Output, "fifo.csv is not a regular file"},
                        Case{"fifo.h5", ErrorKind::Output, "fifo.h5 is not a regular file"},
                        Case{"p.bin", ErrorKind::Output, "p.bin.json is not a regular file"}}) {
    SCOPED_TRACE(c.name);
    try {
      read_recording(path(c.name), "");
      // ADD_FAILURE does not return, so the remaining cases still run.
      ADD_FAILURE() << "read";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}


// ---- hand-made files: what a writer (or damage) may leave ----

void put(const std::string& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// The message read_recording() refuses `p` with; "loaded" when it does not.
std::string refusal(const std::string& p, ErrorKind kind = ErrorKind::Output) {
  try {
    read_recording(p, "");
  } catch (const Error& e) {
    // A wrong kind is recorded as a failure, but the message is still returned for the caller's
    // own check.
    EXPECT_EQ(e.kind(), kind) << e.what();
    return e.what();
  }
  // Contains none of the expected texts, so a file that loads by mistake fails the caller's
  // comparison.
  return "loaded";
}

// A CSV of two channels, codes, starting at index 10.
std::string csv(std::string_view rows, bool v2 = false, std::string_view meta = "") {
  // The version must be the first line. Version 2 also states the length asked for in the opening
  // block.
  std::string s = v2 ? "# format_version: 2\n" : "";
  s += "# serial: KXR00001\n# first_index: 10\n# rate_hz: 1000.000000\n# volts_per_code: 0.000305175781\n";
  s += "# units: code\n";
  s += meta;
  if (v2) s += "# requested: 4\n";
  return s + "index,time_s,AN1,AN2\n" + std::string(rows);
}

constexpr std::string_view kRows = "10,0.000000,1,2\n11,0.001000,-3,4\n";
// The last line, with its newline, is 14 characters long; the cuts in the next test rely on that.
constexpr std::string_view kClosing =
    "# end_reason: stopped\n# requested: 4\n# produced: 2\n# lost_fifo: 0\n# lost_recorder: 0\n"
    "# lost_transport: 0\n# complete: 1\n";

// Every case must give the same two rows. Only the completeness, the reason and the length asked
// for depend on how the text ends.
TEST_F(RecordingReader, CsvSaysWhetherItWasClosedAndHowItEnded) {
  struct Case {
    const char* what;
    std::string text;
    bool complete;
    const char* endReason;
    uint64_t requested;
  };
  // Without its last two characters the row ends in 9 and still parses, with a wrong value. The
  // only sign of the cut is the missing newline, so a last line without one is dropped even when
  // it is whole.
  const std::string cutRow = "12,0.002000,5,999";
  for (const Case& c : {
           // With no version there is no closing block to expect: a text ending in a whole line
           // counts as complete, with no reason and a length of 0.
           Case{"written before versions", csv(kRows), true, "", 0},
           Case{"a row cut short: 999 became 9", csv(std::string(kRows) + cutRow.substr(0, cutRow.size() - 2)), false, "", 0},
           Case{"a whole last row without its newline", csv(std::string(kRows) + cutRow), false, "", 0},
           Case{"version 2, closed", csv(std::string(kRows) + std::string(kClosing), true), true, "stopped", 4},
           Case{"version 2, killed", csv(kRows, true), false, "", 4},
           Case{"version 2, cut in its closing block",
                csv(std::string(kRows) + std::string(kClosing.substr(0, kClosing.size() - 1)), true), false, "", 4},
           Case{"version 2, closing block without its last line",
                csv(std::string(kRows) + std::string(kClosing.substr(0, kClosing.size() - 14)), true), false, "", 4},
       }) {
    SCOPED_TRACE(c.what);
    put(path("r.csv"), c.text);
    const ReadBack r = read_recording(path("r.csv"), "");
    EXPECT_EQ(r.complete, c.complete);
    EXPECT_EQ(r.endReason, c.endReason);
    EXPECT_EQ(r.requested, c.requested);
    ASSERT_EQ(r.rows, 2u);
    EXPECT_EQ(r.codes, (std::vector<int16_t>{1, 2, -3, 4}));
    EXPECT_EQ(r.index, (std::vector<uint64_t>{10, 11}));
    // Compared exactly: the decimal text must give the same double as the literal.
    EXPECT_EQ(r.voltsPerCode, 0.000305175781);
  }
}

// A cell must be a number from its first character to its last. A parser that stops early would
// take 1.5 as 1 or 5000abc as 5000 and load wrong data without a word.
TEST_F(RecordingReader, CsvNumbersAreWholeCellsOrTheFileIsRefusedNamingRowAndColumn) {
  struct Case {
    std::string text;
    const char* says;
  };
  // Follows the "units: code" of csv() and overrides it, so the cells are read as volts.
  const std::string volts = "# units: V\n";
  for (const Case& c : {
           Case{csv("10,0.0,1,2\n11,0.001,3,abc\n"), "line 8: row 2, column 4 (AN2): \"abc\" is not a whole number"},
           Case{csv("10,0.0,1,40000\n"), "column 4 (AN2): \"40000\" is not a whole number from -32768 to 32767"},
           Case{csv("10,0.0,1.5,2\n"), "column 3 (AN1): \"1.5\" is not a whole number"},
           Case{csv("10,0.0,1, 2\n"), "column 4 (AN2): \" 2\" is not a whole number"},
           Case{csv("-1,0.0,1,2\n"), "column 1 (index): \"-1\""},
           Case{csv("10,0.0.1,1,2\n"), "column 2 (time_s): \"0.0.1\" is not a number"},
           Case{csv("10,0.0,1,2\n11,0.001,3\n"), "row 2 has 3 columns where the header has 4"},
           Case{csv("10,0.0,1,2,5\n"), "row 1 has more than the header's 4 columns"},
           Case{csv("11,0.0,1,2\n10,0.0,1,2\n"), "row 2: index 10 does not follow 11"},
           Case{csv("10,0.0,1,2\n# gap first=11 count=x cause=fifo\n"), "gap count \"x\" is not a whole number"},
           Case{csv("10,0.0,1,2\n# gap first=11 cause=fifo\n"), "a gap without its first index and count"},
           Case{csv("10,0.0,0.5,nan\n", false, volts), "column 4 (AN2): \"nan\" is not a number"},
           Case{csv("10,0.0,0.5,1e999\n", false, volts), "\"1e999\" is not a number"},
           Case{csv("10,0.0,0.5,0,25\n", false, volts), "more than the header's 4 columns"},
           Case{csv(kRows, false, "# rate_hz: 5000abc\n"), "line 6: rate_hz \"5000abc\" is not a number"},
           Case{csv(kRows, false, "# volts_per_code: 0,000305\n"), "volts_per_code \"0,000305\" is not a number"},
           Case{csv(kRows, false, "# first_index: 1e3\n"), "first_index \"1e3\" is not a whole number"},
           Case{"# format_version: two\n" + csv(kRows), "line 1: format_version \"two\""},
           Case{csv(std::string(kRows) + "# end_reason: Finished!\n# complete: 1\n", true), "end_reason \"Finished!\""},
       }) {
    SCOPED_TRACE(c.says);
    put(path("r.csv"), c.text);
    EXPECT_THAT(refusal(path("r.csv")), HasSubstr(c.says));
  }
}

// A bin recording of two channels from index 10: PATH, PATH.json and, when
// `journal` is given, PATH.jsonl.
class BinFiles : public RecordingReader {
 protected:
  // Consistent in itself: from index 10, three rows plus a gap of two at 11 make the five asked
  // for. A gap is first, count, cause, and cause 1 is read back as Recorder.
  nlohmann::json finished() const {
    return {{"serial", "KXR00001"}, {"first_index", 10},  {"rate_hz", 1000.0},       {"volts_per_code", 0.0003},
            {"channels", {"AN1", "AN2"}}, {"start_utc", "2024-01-01T00:00:00Z"}, {"rows", 3},
            {"complete", 1}, {"gaps", {{11, 2, 1}}}, {"host_time", {{10, 5}}}, {"end_reason", "finished"},
            {"requested", 5}};
  }
  nlohmann::json recording() const {
    // Starts from the finished form and moves the gaps and host times out to the journal, which
    // the sidecar names by its bare file name.
    nlohmann::json j = finished();
    j.erase("gaps");
    j.erase("host_time");
    j["journal"] = "r.bin.jsonl";
    j["complete"] = 0;
    j["end_reason"] = "";
    return j;
  }
  // Six little-endian 16-bit codes, 1 to 6, as three rows of two. The length is given because the
  // literal holds NULs, at the first of which a plain conversion would stop.
  void write(const nlohmann::json& j, std::string_view bin = std::string_view("\1\0\2\0\3\0\4\0\5\0\6\0", 12),
             std::optional<std::string> journal = std::nullopt) {
    put(path("r.bin"), bin);
    put(path("r.bin.json"), j.dump(1));
    // A journal left by an earlier case must not be picked up by one that has none.
    std::filesystem::remove(path("r.bin.jsonl"));
    if (journal) put(path("r.bin.jsonl"), *journal);
  }
};

TEST_F(BinFiles, AFinishedOneAndOneStillBeingWrittenReadTheirHoles) {
  write(finished());
  ReadBack r = read_recording(path("r.bin"), "");
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.endReason, "finished");
  EXPECT_EQ(r.requested, 5u);
  EXPECT_EQ(r.codes, (std::vector<int16_t>{1, 2, 3, 4, 5, 6}));
  // The gap covers 11 and 12, so the rows after the first move on to 13 and 14.
  EXPECT_EQ(r.index, (std::vector<uint64_t>{10, 13, 14}));

  struct Case {
    const char* what;
    std::string journal;
    std::size_t bytes;  // of the .bin
  };
  // Three whole lines with a single gap. The cases below add a damaged tail, which must be dropped
  // without changing that gap.
  const std::string lines = "{\"host_time\":[10,5]}\n{\"gap\":[11,2,1]}\n{\"host_time\":[13,9]}\n";
  // A row is four bytes: 12 bytes are three rows, and 15 are three rows and a piece of a fourth,
  // which is left out. The line without its newline is valid JSON, so if it were used there would
  // be two gaps.
  for (const Case& c : {Case{"the last line cut", lines + "{\"gap\":[20,1", 12},
                        Case{"the last line damaged", lines + "{\"gap\":[20,\n", 12},
                        Case{"a last line without its newline", lines + "{\"gap\":[1,1,0]}", 12},
                        Case{"the .bin cut within a row", lines, 15}}) {
    SCOPED_TRACE(c.what);
    write(recording(), std::string_view("\1\0\2\0\3\0\4\0\5\0\6\0\7\0\x8\0", c.bytes), c.journal);
    r = read_recording(path("r.bin"), "");
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(r.endReason, "");
    EXPECT_EQ(r.requested, 5u);
    ASSERT_EQ(r.gaps.size(), 1u);
    EXPECT_EQ(r.gaps[0].cause, LossCause::Recorder);
    EXPECT_EQ(r.index, (std::vector<uint64_t>{10, 13, 14}));
    EXPECT_EQ(r.codes, (std::vector<int16_t>{1, 2, 3, 4, 5, 6}));
  }
}

TEST_F(BinFiles, CountsThatTheFilesDoNotBearOutAreRefused) {
  struct Case {
    const char* says;
    // Does nothing by default, so cases that alter only the .bin or the journal can leave it out.
    std::function<void(nlohmann::json&)> change = [](nlohmann::json&) {};
    std::size_t bytes = 12;             // of the .bin
    std::optional<std::string> journal = std::nullopt;  // set: the JSON is one still being written
  };
  const std::string good = "{\"gap\":[11,2,1]}\n";
  // Eleven bytes do not divide into rows of four, and eight hold two rows where the sidecar says
  // three. The gap at 12 lies within 11 to 12, and the huge counts would wrap past the largest
  // index. A bad journal line is refused here because whole lines follow it; only a bad last line
  // is forgiven, as the test above shows.
  const std::vector<Case> cases = {
      {.says = "its length is not a whole number of rows of 2 channels", .bytes = 11},
      {.says = "it holds 2 rows where", .bytes = 8},
      {"channels is not a list of 1 to 8 names", [](auto& j) { j["channels"] = nlohmann::json::array(); }},
      {"channels is not a list of 1 to 8 names", [](auto& j) { j["channels"] = std::vector<std::string>(9, "AN1"); }},
      {"first_index is not a whole number", [](auto& j) { j["first_index"] = -1; }},
      {"rate_hz is not a number of 0 or more", [](auto& j) { j["rate_hz"] = "fast"; }},
      {"a gap is not [first, count, cause]", [](auto& j) { j["gaps"] = {{11, -2, 1}}; }},
      {"holes overlap at index 12", [](auto& j) { j["gaps"] = {{11, 2, 1}, {12, 1, 0}}; }},
      {"a hole runs past the last index", [](auto& j) { j["gaps"] = {{11, UINT64_MAX, 1}}; }},
      {"its rows and holes run past the last index", [](auto& j) { j["first_index"] = UINT64_MAX - 1; }},
      {"it has neither gaps nor a journal", [](auto& j) { j.erase("gaps"); }},
      {"nests deeper", [](auto& j) { j["x"] = nlohmann::json::parse("[[[[[[[[[[[[1]]]]]]]]]]]]"); }},
      {"end_reason \"../etc\" is not one", [](auto& j) { j["end_reason"] = "../etc"; }},
      {"its journal is not a file beside it", [](auto& j) { j["journal"] = "../r.bin.jsonl"; }, 12, good},
      {.says = "line 1 of its journal", .journal = "{\"gap\":[11,2]}\n{\"host_time\":[13,9]}\n"},
      {.says = "line 2 of its journal", .journal = "{}\n{\"gap\" [11,2,1]}\n{}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    // Giving a journal selects the sidecar that points to one. The change is applied after that
    // choice.
    nlohmann::json j = c.journal ? recording() : finished();
    c.change(j);
    write(j, std::string_view("\1\0\2\0\3\0\4\0\5\0\6\0", c.bytes), c.journal);
    EXPECT_THAT(refusal(path("r.bin")), HasSubstr(c.says));
  }
  // No journal is passed, and write() has removed the old one.
  write(recording());  // the journal it names is not there
  EXPECT_THAT(refusal(path("r.bin")), HasSubstr("its journal " + path("r.bin.jsonl") + " is missing"));
}

// ---- HDF5 made by hand ----

class H5Handle {
 public:
  // Takes over the id and closes it with the given function, which must be the one for that kind
  // of id.
  H5Handle(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  ~H5Handle() {
    if (id_ >= 0) close_(id_);
  }
  // Not copyable, since two owners would close the same id twice.
  H5Handle(const H5Handle&) = delete;
  H5Handle& operator=(const H5Handle&) = delete;
  hid_t get() const { return id_; }

 private:
  hid_t id_;
  herr_t (*close_)(hid_t);
};

class Hdf5Files : public RecordingReader {
 protected:
  // Four rows of two. Most cases store the first three, so codes 7 and 8 must not show up in what
  // is read.
  static constexpr int16_t kCodes[8] = {1, 2, 3, 4, 5, 6, 7, 8};

  // A file shaped as the writer makes it: a group KXR00001 with its
  // attributes and empty gaps, and its codes made by `codes` (by default
  // three stored rows of two channels).
  void write(const std::function<void(hid_t file, hid_t group)>& codes = nullptr) {
    // The handles are locals, so they close in reverse order and the file is complete on disk when
    // write() returns.
    H5Handle fapl(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
    H5Pset_libver_bounds(fapl.get(), H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
    H5Handle f(H5Fcreate(path("r.h5").c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl.get()), H5Fclose);
    H5Handle g(H5Gcreate2(f.get(), "KXR00001", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
    ASSERT_GE(g.get(), 0);
    // dataset() writes its data as 16-bit integers, so this 64-bit table can only be made empty
    // with it.
    dataset(g.get(), "gaps", H5T_STD_U64LE, 3, 0, 0, nullptr);
    // A function given here replaces the default dataset entirely; one that makes none leaves the
    // file without codes.
    if (codes) codes(f.get(), g.get());
    else dataset(g.get(), "codes", H5T_STD_I16LE, 2, 3, 3, kCodes);
    scalar(g.get(), "first_index", H5T_STD_U64LE, H5T_NATIVE_UINT64, uint64_t{10});
    scalar(g.get(), "rate_hz", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, 1000.0);
    scalar(g.get(), "volts_per_code", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, 0.0003);
    scalar(g.get(), "complete", H5T_STD_U8LE, H5T_NATIVE_UINT8, uint8_t{1});
    const char* names[] = {"AN1", "AN2"};
    const hsize_t two = 2;
    H5Handle space(H5Screate_simple(1, &two, nullptr), H5Sclose);
    H5Handle type(H5Tcopy(H5T_C_S1), H5Tclose);
    H5Tset_size(type.get(), H5T_VARIABLE);
    H5Handle a(H5Acreate2(g.get(), "channels", type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    H5Awrite(a.get(), type.get(), names);
  }

  // A chunked dataset of `cols` columns, extent `rows`, holding the first
  // `stored` rows of `data` (a chunk is four rows).
  static void dataset(hid_t g, const char* name, hid_t type, hsize_t cols, hsize_t rows, hsize_t stored,
                      const void* data) {
    // An unlimited number of rows is allowed by HDF5 only with a chunked layout, hence the chunk
    // set below.
    const hsize_t dims[2] = {stored, cols}, maxdims[2] = {H5S_UNLIMITED, cols}, chunk[2] = {4, cols};
    H5Handle space(H5Screate_simple(2, dims, maxdims), H5Sclose);
    H5Handle dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    H5Pset_chunk(dcpl.get(), 2, chunk);
    H5Handle d(H5Dcreate2(g, name, type, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT), H5Dclose);
    ASSERT_GE(d.get(), 0);
    if (stored) {
      ASSERT_GE(H5Dwrite(d.get(), H5T_NATIVE_INT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, data), 0);
    }
    // Growing the extent writes no data. With 8 rows claimed and 4 stored, the second chunk of
    // four is never allocated, and a claim of 100000000 rows still leaves a small file.
    const hsize_t extent[2] = {rows, cols};
    ASSERT_GE(H5Dset_extent(d.get(), extent), 0);
  }

  template <class T>
  static void scalar(hid_t g, const char* name, hid_t fileType, hid_t memType, T v) {
    // memType must describe T, because HDF5 reads the value through a bare pointer.
    H5Handle s(H5Screate(H5S_SCALAR), H5Sclose);
    H5Handle a(H5Acreate2(g, name, fileType, s.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    H5Awrite(a.get(), memType, &v);
  }
};

TEST_F(Hdf5Files, TheEndReasonAndTheLengthAskedForAreRead) {
  // The function stands in for the default codes, so it makes them itself before adding the two
  // attributes write() leaves out.
  write([](hid_t, hid_t g) {
    dataset(g, "codes", H5T_STD_I16LE, 2, 3, 3, kCodes);
    H5Handle type(H5Tcopy(H5T_C_S1), H5Tclose);
    H5Tset_size(type.get(), 16);
    H5Tset_strpad(type.get(), H5T_STR_NULLPAD);
    // The ten letters are followed by six NULs, which must not appear in the reason read back.
    char text[16] = "board_left";
    H5Handle s(H5Screate(H5S_SCALAR), H5Sclose);
    H5Handle a(H5Acreate2(g, "end_reason", type.get(), s.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    H5Awrite(a.get(), type.get(), text);
    scalar(g, "requested", H5T_STD_U64LE, H5T_NATIVE_UINT64, uint64_t{96000});
  });
  const ReadBack r = read_recording(path("r.h5"), "");
  EXPECT_EQ(r.endReason, "board_left");
  EXPECT_EQ(r.requested, 96000u);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.codes, std::vector<int16_t>(kCodes, kCodes + 6));
  EXPECT_EQ(r.index, (std::vector<uint64_t>{10, 11, 12}));
}

TEST_F(Hdf5Files, DataFromOutsideTheFileOrBeyondWhatItHoldsIsRefused) {
  // Twelve bytes, just what three rows of two 16-bit codes need. The external dataset below could
  // be filled from it, so the refusal cannot be put down to missing data.
  put(path("other.raw"), "secret bytes");
  struct Case {
    const char* says;
    std::function<void(hid_t, hid_t)> codes;
  };
  // The first four cases point away from the dataset itself, the next two claim more rows than are
  // stored, and the others have the wrong shape, type or no dataset at all. The soft link is
  // refused although its target is in the same group.
  const std::vector<Case> cases = {
      {"its dataset codes keeps its data in other files (external storage)",
       [](hid_t, hid_t g) {
         const hsize_t dims[2] = {3, 2};
         H5Handle space(H5Screate_simple(2, dims, nullptr), H5Sclose);
         H5Handle dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
         H5Pset_external(dcpl.get(), "other.raw", 0, 12);
         H5Handle d(H5Dcreate2(g, "codes", H5T_STD_I16LE, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT), H5Dclose);
       }},
      {"its dataset codes is virtual",
       [](hid_t, hid_t g) {
         const hsize_t dims[2] = {3, 2};
         H5Handle space(H5Screate_simple(2, dims, nullptr), H5Sclose);
         H5Handle dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
         H5Pset_virtual(dcpl.get(), space.get(), "other.h5", "/codes", space.get());
         H5Handle d(H5Dcreate2(g, "codes", H5T_STD_I16LE, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT), H5Dclose);
       }},
      {"its dataset codes is a link",
       [](hid_t, hid_t g) { H5Lcreate_external("other.h5", "/KXR00001/codes", g, "codes", H5P_DEFAULT, H5P_DEFAULT); }},
      {"its dataset codes is a link",
       [](hid_t, hid_t g) {
         dataset(g, "kept", H5T_STD_I16LE, 2, 3, 3, kCodes);
         H5Lcreate_soft("kept", g, "codes", H5P_DEFAULT, H5P_DEFAULT);
       }},
      {"its dataset codes claims 100000000 rows, more than the file's",
       [](hid_t, hid_t g) { dataset(g, "codes", H5T_STD_I16LE, 2, 100000000, 0, nullptr); }},
      {"its dataset codes claims 8 rows but stores fewer",
       [](hid_t, hid_t g) { dataset(g, "codes", H5T_STD_I16LE, 2, 8, 4, kCodes); }},
      {"its dataset codes has 9 columns",
       [](hid_t, hid_t g) { dataset(g, "codes", H5T_STD_I16LE, 9, 0, 0, nullptr); }},
      {"its dataset codes is not of integers",
       [](hid_t, hid_t g) { dataset(g, "codes", H5T_IEEE_F32LE, 2, 0, 0, nullptr); }},
      {"it has no dataset codes", [](hid_t, hid_t) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    // Creating the file truncates the old one, so no case sees the dataset of the case before.
    write(c.codes);
    EXPECT_THAT(refusal(path("r.h5")), HasSubstr(c.says));
  }
}

TEST_F(Hdf5Files, AKilledWritersFileReadsToItsFlushOrSaysHowToMakeItReadable) {
  killed([&] {
    auto sink = make_hdf5_sink(path("killed.h5"), ExistingFile::Refuse);
    sink->begin({meta("KXR00001", {0, 1})});
    // Named in full because this class has its own write(), which hides the inherited one.
    RecordingReader::write(*sink, 0, "KXR00001", false);
    sink->flush();
  });
  const ReadBack r = read_recording(path("killed.h5"), "");
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.rows, 90u);
  EXPECT_EQ(r.index.back(), 1101u);
  // Index 1101, channel 1: 101 * 8 + 1 = 809.
  EXPECT_EQ(r.codes[2 * 89 + 1], 101 * 8 + 1);

  // Killed before the file was switched to SWMR writing: it does not open
  // as it is.
  killed([&] {
    H5Handle fapl(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
    H5Pset_libver_bounds(fapl.get(), H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
    // A bare id without an H5Handle, so nothing closes the file before the child ends and it stays
    // marked as open for writing.
    const hid_t f = H5Fcreate(path("early.h5").c_str(), H5F_ACC_EXCL, H5P_DEFAULT, fapl.get());
    H5Gclose(H5Gcreate2(f, "KXR00001", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    // Throwing makes the child exit with status 1, so a failed flush shows up in killed() and not
    // as a puzzling message later.
    if (H5Fflush(f, H5F_SCOPE_GLOBAL) < 0) throw std::runtime_error("flush");
  });
  // The advice has to carry the full path, so that it can be run as printed.
  EXPECT_THAT(refusal(path("early.h5")), HasSubstr("run `h5clear -s --increment " + path("early.h5") + "`"));

  // A finished file cut short, as a full disk leaves it.
  write();
  // HDF5 records how long the file should be and refuses to open one that is shorter.
  std::filesystem::resize_file(path("r.h5"), std::filesystem::file_size(path("r.h5")) * 2 / 3);
  EXPECT_THAT(refusal(path("r.h5")), HasSubstr("h5clear -s --increment"));
}

TEST_F(RecordingReader, AnHdf5FileBeingWrittenByAnotherProcessReadsToItsFlush) {
  // The child sends a byte on `ready` once it has flushed, and `done` keeps it alive until the
  // parent closes its end. Each side closes the ends it does not use: the child would otherwise
  // hold `done` open itself and never see it end.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {  // the writer: flushes, then waits with the file open until told (or the test ends)
    ::close(ready[0]);
    ::close(done[1]);
    auto sink = make_hdf5_sink(path("live.h5"), ExistingFile::Refuse);
    sink->begin({meta("KXR00001", {0, 1})});
    write(*sink, 0, "KXR00001", false);
    sink->flush();
    char c = 0;
    if (::write(ready[1], "x", 1) != 1) ::_exit(1);
    (void)::read(done[0], &c, 1);  // returns once the test closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char c = 0;
  // Blocks until the flush is done. If the child dies first, the read gives 0, since the parent
  // has closed its own writing end, and the test fails without hanging.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // Both processes have the file open here, which is the case under test.
  const ReadBack r = read_recording(path("live.h5"), "");
  ::close(done[1]);  // the writer ends
  ::close(ready[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.rows, 90u);
  EXPECT_EQ(r.index.back(), 1101u);
}

// ---- damaged files ----

// Each load of a damaged file either gives rows that hang together or is
// refused with Error: never another exception, a crash or a wait.
void expect_refused_or_whole(const std::string& p) {
  try {
    const ReadBack r = read_recording(p, "");
    // Codes or volts, one cell for each row and channel, and one index for each row.
    const std::size_t cells = r.rows * r.channels.size();
    ASSERT_EQ(r.hasCodes ? r.codes.size() : r.volts.size(), cells);
    ASSERT_EQ(r.index.size(), r.rows);
    // Strictly rising, so no index comes twice. Starting at 1 leaves files of no or one row
    // unchecked here.
    for (std::size_t i = 1; i < r.rows; ++i) ASSERT_LT(r.index[i - 1], r.index[i]);
  } catch (const Error& e) {
    // A damaged file must be blamed on the file, not on what the caller asked for.
    EXPECT_EQ(e.kind(), ErrorKind::Output) << e.what();
  }
}

TEST_F(RecordingReader, CutAndCorruptedFilesOfEachFormatAreRefusedOrReadWhole) {
  // One good file of each format; the HDF5 one twice, finished and killed.
  for (const char* name : {"r.h5", "r.bin", "r.csv"}) {
    const std::string p = path(name);
    auto sink = std::string(name) == "r.h5"    ? make_hdf5_sink(p, ExistingFile::Refuse)
                : std::string(name) == "r.bin" ? make_bin_sink(std::make_unique<OutputFile>(p, ExistingFile::Refuse))
                                               : make_csv_sink(std::make_unique<OutputFile>(p, ExistingFile::Refuse), CsvValues::Volts);
    sink->begin({meta("KXR00001", {0, 3})});
    write(*sink, 0, "KXR00001");
  }
  killed([&] {
    auto sink = make_hdf5_sink(path("k.h5"), ExistingFile::Refuse);
    sink->begin({meta("KXR00001", {0, 3})});
    write(*sink, 0, "KXR00001", false);
    sink->flush();
  });
  // Shows that the killed file loads before it is damaged, so the cases made from it start from a
  // readable one.
  ASSERT_FALSE(read_recording(path("k.h5"), "").complete);

  // A fixed seed makes the same damage on every run, so a failure can be repeated.
  std::mt19937 random(20240611);
  struct File {
    const char* name;
    std::string bytes;
  };
  std::vector<File> files;
  // The order matters: damage() takes files[2] as the good .bin and files[3] as its good sidecar.
  for (const char* name : {"r.h5", "k.h5", "r.bin", "r.bin.json", "r.csv"}) {
    std::ifstream in(path(name), std::ios::binary);
    files.push_back({name, std::string(std::istreambuf_iterator<char>(in), {})});
  }
  // Writes the damaged bytes under a new name and, for the bin format, puts the undamaged partner
  // beside them, so just one of the two files is at fault.
  const auto damage = [&](const File& f, std::string bytes) {
    const std::string p = path(std::string("d-") + f.name);
    put(p, bytes);
    // A sidecar is not loaded by itself: "d-r.bin.json" loses its last five characters and
    // "d-r.bin" is read.
    const std::string loaded = p.ends_with(".json") ? p.substr(0, p.size() - 5) : p;
    if (loaded != p) put(loaded, files[2].bytes);
    else if (p.ends_with(".bin")) put(p + ".json", files[3].bytes);
    SCOPED_TRACE(f.name);
    expect_refused_or_whole(loaded);
  };
  for (const File& f : files) {
    // From an empty file to one that lacks only its last byte.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, f.bytes.size() / 3, f.bytes.size() / 2, f.bytes.size() - 1})
      damage(f, f.bytes.substr(0, cut));
    for (int n = 0; n < 20; ++n) {  // a few bytes changed at random
      std::string bytes = f.bytes;
      // Up to four bytes change, as a position may be drawn twice or get the value it had.
      for (int k = 0; k < 4; ++k) bytes[random() % bytes.size()] = static_cast<char>(random());
      damage(f, bytes);
    }
  }
}

// ---- locale ----

TEST_F(RecordingReader, NumbersReadTheSameUnderACommaLocale) {
  // The locale is built in the test's own directory, so the machine needs only the sources for it,
  // not an installed de_DE.
  const std::string locales = path("locales");
  std::filesystem::create_directory(locales);
  if (std::system(("localedef -i de_DE -f UTF-8 " + locales + "/de_DE.UTF-8 >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "localedef cannot make de_DE.UTF-8 (install the locales package)";
  ::setenv("LOCPATH", locales.c_str(), 1);
  // A destructor puts the locale back even when an ASSERT below returns early, so later tests are
  // not affected.
  struct Restore {
    ~Restore() {
      std::setlocale(LC_ALL, "C");
      ::unsetenv("LOCPATH");
    }
  } restore;
  // The C library's locale, which strtod and printf follow (glibc's
  // newlocale, behind std::locale, keeps a copy of LOCPATH for ever).
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  // Without this check the test would pass for nothing if the locale had not taken effect.
  ASSERT_EQ(std::to_string(0.5), "0,500000");  // the locale is in force

  // A parser that follows the locale would stop at the point and read 2.5 as 2 and 0.000305 as 0.
  // The second rate_hz replaces the 1000 that csv() writes.
  put(path("v.csv"), csv("10,0.000000,0.000305,-1.250000\n11,0.001000,2.5,0\n", false,
                         "# units: V\n# rate_hz: 1000.5\n"));
  const ReadBack r = read_recording(path("v.csv"), "");
  EXPECT_EQ(r.volts, (std::vector<double>{0.000305, -1.25, 2.5, 0}));
  EXPECT_EQ(r.voltsPerCode, 0.000305175781);
  EXPECT_EQ(r.rateHz, 1000.5);
}

}  // namespace
}  // namespace kavrix::acq
