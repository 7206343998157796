// The file writers fed with blocks and holes as a stream delivers them,
// then read back as a user would.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "kavrix/acq/error.hpp"
#include "kavrix/acq/formats.hpp"
#include "recording_check.hpp"

namespace kavrix::acq {
namespace {

using test::Gap;

std::string slurp_text(const std::string& path) {
  std::ostringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

class Sinks : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavrix-acq-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  static BoardMeta meta(const std::string& serial, std::vector<int> channels, double rate = 1000) {
    BoardMeta m;
    m.serial = serial;
    m.firstIndex = 0;
    m.rateHz = rate;
    m.voltsPerCode = 10.0 / 32768;
    m.rangeV = 10;
    m.channels = std::move(channels);
    m.startNs = 1700000000123456789;
    m.libraryVersion = "lib";
    m.driverVersion = std::string("drv\0junk", 8);
    m.firmwareVersion = "fw";
    return m;
  }

  // Indexes 0..99 stored, 100..109 lost (fifo), 110..149 stored, 150..154
  // lost (recorder). Channel c of index i holds i * 8 + c.
  static void feed(Sink& sink, std::size_t board, const std::string& serial) {
    auto block = [&](uint64_t first, uint64_t count) {
      std::vector<int16_t> codes(count * 8);
      for (uint64_t i = 0; i < count; ++i)
        for (int c = 0; c < 8; ++c) codes[i * 8 + c] = static_cast<int16_t>((first + i) * 8 + c);
      // Read 10 ms apart per index: every block here gets its host-time row.
      sink.block(board, Block{serial, first, count, codes, 10.0 / 32768, 1700000000000000000 + int64_t(first) * 10'000'000});
    };
    block(0, 60);
    block(60, 40);
    sink.loss(board, {100, 10, LossCause::Fifo});
    block(110, 40);
    sink.loss(board, {150, 5, LossCause::Recorder});
  }
  static std::vector<BoardTotals> totals() {
    BoardTotals t;
    t.rows = 140;
    t.lost = {10, 5, 0};
    return {t};
  }

  std::string dir_;
};

// Runs of the sizes a reader hands on, across chunk boundaries: whole
// chunks inside one block, chunks split between blocks, an incomplete chunk
// at a flush that later fills, and the last one at the end. Every row must
// come back, during the recording (after the flush) and at the end.
TEST_F(Sinks, Hdf5KeepsEveryRowAcrossChunkBoundaries) {
  const std::vector<std::vector<int>> boards{{0, 1, 2, 3, 4, 5, 6, 7}, {6, 0}};
  auto sink = make_hdf5_sink(path("c.h5"), ExistingFile::Refuse);
  sink->begin({meta("AAA00001", boards[0]), meta("BBB00002", boards[1])});
  std::vector<uint64_t> indexes;  // of the rows stored, in order
  auto block = [&](uint64_t first, uint64_t count) {
    std::vector<int16_t> codes(count * 8);
    for (uint64_t i = 0; i < count; ++i)
      for (int c = 0; c < 8; ++c) codes[i * 8 + c] = static_cast<int16_t>((first + i) * 8 + c);
    for (std::size_t b = 0; b < boards.size(); ++b)
      sink->block(b, Block{"", first, count, codes, 10.0 / 32768, int64_t(first) * 10'000'000});
    for (uint64_t i = 0; i < count; ++i) indexes.push_back(first + i);
  };
  auto check = [&](const std::string& serial, const std::vector<int>& channels, bool swmr) {
    auto r = test::read_h5(path("c.h5"), serial, swmr);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->rows(), indexes.size()) << serial;
    for (std::size_t row = 0; row < indexes.size(); ++row) {
      for (std::size_t j = 0; j < channels.size(); ++j) {
        ASSERT_EQ(r->codes[row * channels.size() + j], static_cast<int16_t>(indexes[row] * 8 + channels[j]))
            << serial << " row " << row << " column " << j;
      }
    }
  };
  block(0, 20000);  // one whole chunk of 8 columns (16384 rows) and a part of the next
  sink->flush();
  for (std::size_t b = 0; b < boards.size(); ++b) check(b == 0 ? "AAA00001" : "BBB00002", boards[b], true);
  block(20000, 12768);      // completes the chunk begun before the flush
  block(32768, 16384 + 5);  // starts on a chunk boundary
  sink->loss(0, {49157, 10, LossCause::Fifo});
  sink->loss(1, {49157, 10, LossCause::Fifo});
  block(49167, 100);
  sink->finish({BoardTotals{indexes.size(), {10, 0, 0}}, BoardTotals{indexes.size(), {10, 0, 0}}}, FileEnd::Complete);
  sink.reset();
  for (std::size_t b = 0; b < boards.size(); ++b) check(b == 0 ? "AAA00001" : "BBB00002", boards[b], false);
  auto a = test::read_h5(path("c.h5"), "AAA00001");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->hostTime.size(), 4u * 2);  // one row per block, all written by the end
  EXPECT_EQ(a->complete, 1u);
}

// A reader with a short latency hands over many small blocks: the host-time
// rows stay one per 100 ms, in HDF5 and in the bin journal alike.
TEST_F(Sinks, HostTimeRowsStayOnePerHundredMillisecondsWhateverTheBlockSize) {
  auto h5 = make_hdf5_sink(path("t.h5"), ExistingFile::Refuse);
  auto bin = make_bin_sink(std::make_unique<OutputFile>(path("t.bin"), ExistingFile::Refuse));
  for (Sink* s : {h5.get(), bin.get()}) s->begin({meta("AAA00001", {0, 1, 2, 3, 4, 5, 6, 7})});
  const std::vector<int16_t> codes(10 * 8, 1);
  for (uint64_t i = 0; i < 30; ++i)  // blocks of 10 rows read 10 ms apart
    for (Sink* s : {h5.get(), bin.get()})
      s->block(0, Block{"AAA00001", i * 10, 10, codes, 10.0 / 32768, int64_t(i) * 10'000'000});
  for (Sink* s : {h5.get(), bin.get()}) s->finish({BoardTotals{300, {0, 0, 0}}}, FileEnd::Complete);
  h5.reset();
  bin.reset();
  auto a = test::read_h5(path("t.h5"), "AAA00001");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->hostTime, (std::vector<uint64_t>{0, 0, 100, 100'000'000, 200, 200'000'000}));
  const auto side = nlohmann::json::parse(std::ifstream(path("t.bin.json")));
  EXPECT_EQ(side.at("host_time"), nlohmann::json::parse("[[0,0],[100,100000000],[200,200000000]]"));
}

TEST_F(Sinks, Hdf5HasTheFixedLayoutAndIsReadableWhileWritten) {
  auto sink = make_hdf5_sink(path("r.h5"), ExistingFile::Refuse);
  sink->begin({meta("AAA00001", {0, 1, 2, 3, 4, 5, 6, 7}), meta("BBB00002", {6, 0})});
  feed(*sink, 0, "AAA00001");
  feed(*sink, 1, "BBB00002");
  sink->flush();
  // A SWMR reader sees the rows flushed so far, not yet complete.
  auto during = test::read_h5(path("r.h5"), "AAA00001", true);
  ASSERT_TRUE(during);
  EXPECT_EQ(during->rows(), 140u);
  EXPECT_EQ(during->complete, 0u);
  sink->finish({totals()[0], totals()[0]}, FileEnd::Complete);
  sink.reset();

  auto a = test::read_h5(path("r.h5"), "AAA00001");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->cols, 8u);
  EXPECT_EQ(a->rows(), 140u);
  ASSERT_EQ(a->gaps.size(), 2u);
  EXPECT_EQ(a->gaps[0].first, 100u);
  EXPECT_EQ(a->gaps[0].count, 10u);
  EXPECT_EQ(a->gaps[0].cause, 0u);
  EXPECT_EQ(a->gaps[1].cause, 1u);
  EXPECT_EQ(a->codes[139 * 8 + 5], 149 * 8 + 5);  // the last row is index 149
  EXPECT_EQ(a->complete, 1u);
  EXPECT_EQ(a->produced, 155u);
  EXPECT_EQ(a->lostFifo, 10u);
  EXPECT_EQ(a->lostRecorder, 5u);
  EXPECT_EQ(a->startUtc, "2023-11-14T22:13:20.123456Z");
  EXPECT_EQ(a->codesUnits, "code");  // the group says "V" for the volts the codes stand for
  EXPECT_EQ(a->codesVoltsPerCode, 10.0 / 32768);
  ASSERT_EQ(a->hostTime.size(), 3u * 2);
  EXPECT_EQ(a->hostTime[4], 110u);
  auto b = test::read_h5(path("r.h5"), "BBB00002");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->channels, (std::vector<std::string>{"AN7", "AN1"}));
  EXPECT_EQ(b->cols, 2u);
  EXPECT_EQ(b->codes[0], 6);
  EXPECT_EQ(b->codes[1], 0);
  EXPECT_EQ(b->codes[2 * 100], 110 * 8 + 6);  // row 100 is index 110

  try {
    make_hdf5_sink(path("r.h5"), ExistingFile::Refuse);
    ADD_FAILURE() << "an existing file was accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Output);
    EXPECT_NE(std::string(e.what()).find("file exists"), std::string::npos);
  }
}

TEST_F(Sinks, CsvHasMetadataHeaderSixDecimalsAndGapLines) {
  auto sink = make_csv_sink(std::make_unique<OutputFile>(path("r.csv"), ExistingFile::Refuse), CsvValues::Volts);
  sink->begin({meta("AAA00001", {1, 0})});
  feed(*sink, 0, "AAA00001");
  sink->finish(totals(), FileEnd::Complete);
  sink.reset();
  std::ifstream in(path("r.csv"));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  auto at = [&](const std::string& prefix) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    return -1;
  };
  EXPECT_GE(at("# serial: AAA00001"), 0);
  EXPECT_GE(at("# driver_version: drv"), 0);
  EXPECT_EQ(lines[at("# driver_version")], "# driver_version: drv");
  const int header = at("index,");
  ASSERT_GE(header, 0);
  EXPECT_EQ(lines[header], "index,time_s,AN2,AN1");
  // Index 1: AN2 = 9 codes, AN1 = 8 codes of 10/32768 V.
  EXPECT_EQ(lines[header + 2], "1,0.001000,0.002747,0.002441");
  const int gap = at("# gap first=100");
  ASSERT_GE(gap, 0);
  EXPECT_EQ(lines[gap], "# gap first=100 count=10 cause=fifo");
  EXPECT_EQ(lines[gap + 1].substr(0, 4), "110,");
  // The last hole comes before the closing block.
  const int closing = at("# end_reason: ");
  ASSERT_GE(closing, 1);
  EXPECT_EQ(lines[closing - 1], "# gap first=150 count=5 cause=recorder");
}

TEST_F(Sinks, CsvLeavesTimeEmptyWhenTriggersPaceTheConversions) {
  auto sink = make_csv_sink(std::make_unique<OutputFile>(path("io.csv"), ExistingFile::Refuse), CsvValues::Codes);
  sink->begin({meta("AAA00001", {0}, 0)});
  feed(*sink, 0, "AAA00001");
  sink->finish(totals(), FileEnd::Complete);
  sink.reset();
  std::ifstream in(path("io.csv"));
  std::string l;
  while (std::getline(in, l) && l.rfind("index", 0) != 0) {
  }
  std::getline(in, l);
  EXPECT_EQ(l, "0,,0");
}

TEST_F(Sinks, WavFillsHolesWithZerosOnceDataFollowsThemAndSaysSo) {
  auto sink = make_wav_sink(std::make_unique<OutputFile>(path("r.wav"), ExistingFile::Refuse));
  sink->begin({meta("AAA00001", {0, 3})});
  feed(*sink, 0, "AAA00001");
  sink->finish(totals(), FileEnd::Complete);
  // The hole at 150 has nothing after it: counted lost, never written.
  EXPECT_EQ(sink->note(0), "10 lost conversions zero-filled");
  sink.reset();
  SF_INFO info{};
  SNDFILE* f = sf_open(path("r.wav").c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(info.samplerate, 1000);
  EXPECT_EQ(info.channels, 2);
  // Below 4 GiB the RF64 file is downgraded to a WAV (extensible) file.
  const int type = info.format & SF_FORMAT_TYPEMASK;
  EXPECT_TRUE(type == SF_FORMAT_WAV || type == SF_FORMAT_WAVEX) << std::hex << type;
  ASSERT_EQ(info.frames, 150);
  std::vector<int16_t> frames(150 * 2);
  sf_readf_short(f, frames.data(), 150);
  sf_close(f);
  EXPECT_EQ(frames[99 * 2 + 1], 99 * 8 + 3);
  EXPECT_EQ(frames[100 * 2], 0);
  EXPECT_EQ(frames[109 * 2 + 1], 0);
  EXPECT_EQ(frames[110 * 2], 110 * 8);
}

// While recording, the sidecar stays small (no gaps, no host times) and
// names the journal, which gets a line per block and per hole; at the end
// the sidecar has today's whole layout and the journal is gone.
TEST_F(Sinks, BinKeepsAJournalWhileRecordingAndTheWholeSidecarAtTheEnd) {
  auto sink = make_bin_sink(std::make_unique<OutputFile>(path("r.bin"), ExistingFile::Refuse));
  ASSERT_TRUE(std::filesystem::exists(path("r.bin.jsonl")));  // with the data file, before sampling
  sink->begin({meta("AAA00001", {0, 1, 2, 3, 4, 5, 6, 7})});
  feed(*sink, 0, "AAA00001");
  sink->flush();
  auto side = nlohmann::json::parse(std::ifstream(path("r.bin.json")));
  EXPECT_EQ(side.at("complete"), 0);
  EXPECT_EQ(side.at("rows"), 140);
  EXPECT_EQ(side.at("journal"), "r.bin.jsonl");
  EXPECT_EQ(side.at("end_reason"), "");
  EXPECT_FALSE(side.contains("gaps"));
  EXPECT_FALSE(side.contains("host_time"));
  EXPECT_EQ(slurp_text(path("r.bin.jsonl")),
            "{\"host_time\":[0,1700000000000000000]}\n"
            "{\"host_time\":[60,1700000000600000000]}\n"
            "{\"gap\":[100,10,0]}\n"
            "{\"host_time\":[110,1700000001100000000]}\n"
            "{\"gap\":[150,5,1]}\n");
  sink->finish(totals(), FileEnd::Complete);
  sink.reset();
  side = nlohmann::json::parse(std::ifstream(path("r.bin.json")));
  EXPECT_EQ(side.at("complete"), 1);
  EXPECT_EQ(side.at("produced"), 155);
  EXPECT_EQ(side.at("gaps"), nlohmann::json::parse("[[100,10,0],[150,5,1]]"));
  EXPECT_EQ(side.at("host_time").size(), 3u);
  EXPECT_FALSE(side.contains("journal"));
  EXPECT_FALSE(std::filesystem::exists(path("r.bin.jsonl")));
  std::vector<std::string> names;  // no temporary left beside them
  for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"r.bin", "r.bin.json"}));
  EXPECT_EQ(std::filesystem::file_size(path("r.bin")), 140u * 16);
}

// Replacing a recording (overwrite): until the new one ends, its sidecar
// and journal go beside its temporary data file, so the name still pairs
// the old data with the old metadata; at the end only the new pair is left.
TEST_F(Sinks, BinReplacingARecordingKeepsDataAndMetadataPaired) {
  auto first = make_bin_sink(std::make_unique<OutputFile>(path("r.bin"), ExistingFile::Refuse));
  first->begin({meta("AAA00001", {0, 1, 2, 3, 4, 5, 6, 7})});
  feed(*first, 0, "AAA00001");
  first->finish(totals(), FileEnd::Complete);
  first.reset();

  auto again = make_bin_sink(std::make_unique<OutputFile>(path("r.bin"), ExistingFile::Replace));
  again->begin({meta("AAA00001", {0, 1, 2, 3, 4, 5, 6, 7})});
  std::vector<int16_t> codes(8 * 7, 1);
  again->block(0, Block{"AAA00001", 0, 7, codes, 10.0 / 32768, 5});
  again->flush();
  auto side = nlohmann::json::parse(std::ifstream(path("r.bin.json")));
  EXPECT_EQ(side.at("rows"), 140);  // still the first recording's
  EXPECT_EQ(std::filesystem::file_size(path("r.bin")), 140u * 16);
  again->finish({BoardTotals{7, {}}}, FileEnd::Complete);
  again.reset();
  side = nlohmann::json::parse(std::ifstream(path("r.bin.json")));
  EXPECT_EQ(side.at("rows"), 7);
  EXPECT_EQ(std::filesystem::file_size(path("r.bin")), 7u * 16);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"r.bin", "r.bin.json"}));
}

// A journal left by a killed recording of the same name is replaced, not
// appended to.
TEST_F(Sinks, BinReplacesAStaleJournal) {
  std::ofstream(path("r.bin.jsonl")) << "{\"gap\":[0,99,0]}\n";
  auto sink = make_bin_sink(std::make_unique<OutputFile>(path("r.bin"), ExistingFile::Refuse));
  sink->begin({meta("AAA00001", {0, 1, 2, 3, 4, 5, 6, 7})});
  sink->flush();
  EXPECT_EQ(slurp_text(path("r.bin.jsonl")), "");
}

// Every format says how its recording ended and what was asked for: nothing
// (HDF5: an empty end_reason) while it is written, the end once closed. A
// CSV whose last write failed gets no closing block, so it reads as cut off.
TEST_F(Sinks, EveryFormatStoresItsEndAndTheCountAskedFor) {
  struct Case {
    const char* file;
    EndReason end;
    FileEnd fileEnd;
  };
  const Case cases[] = {
      {.file = "e.h5", .end = EndReason::BoardLeft, .fileEnd = FileEnd::Complete},
      {.file = "e.csv", .end = EndReason::Stopped, .fileEnd = FileEnd::Complete},
      {.file = "f.csv", .end = EndReason::WriteFailed, .fileEnd = FileEnd::Incomplete},
      {.file = "e.bin", .end = EndReason::SourceFailed, .fileEnd = FileEnd::Complete},
      {.file = "e.wav", .end = EndReason::Finished, .fileEnd = FileEnd::Complete},
  };
  using test::StoredEnd;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string p = path(c.file);
    const std::string ext = std::filesystem::path(c.file).extension();
    std::unique_ptr<Sink> sink = ext == ".h5"    ? make_hdf5_sink(p, ExistingFile::Refuse)
                                 : ext == ".csv" ? make_csv_sink(std::make_unique<OutputFile>(p, ExistingFile::Refuse), CsvValues::Codes)
                                 : ext == ".bin" ? make_bin_sink(std::make_unique<OutputFile>(p, ExistingFile::Refuse))
                                                 : make_wav_sink(std::make_unique<OutputFile>(p, ExistingFile::Refuse));
    BoardMeta m = meta("AAA00001", {0, 1});
    m.requested = 300;
    sink->begin({m});
    feed(*sink, 0, "AAA00001");
    sink->flush();
    if (ext != ".wav") {  // WAV says it at the end only
      EXPECT_EQ(test::read_end(p, true), (StoredEnd{"", 300, false}));
    }
    auto t = totals();
    t[0].end = c.end;
    sink->finish(t, c.fileEnd);
    sink.reset();
    const StoredEnd expect =
        c.fileEnd == FileEnd::Complete ? StoredEnd{std::string(end_reason_name(c.end)), 300, true} : StoredEnd{"", 300, false};
    EXPECT_EQ(test::read_end(p), expect);
  }
  // The opening line, and the closing block in full.
  const std::string csv = slurp_text(path("e.csv"));
  EXPECT_TRUE(csv.starts_with("# format_version: 2\n# serial: AAA00001\n")) << csv.substr(0, 80);
  EXPECT_TRUE(csv.ends_with("# gap first=150 count=5 cause=recorder\n"
                            "# end_reason: stopped\n# requested: 300\n# produced: 155\n# lost_fifo: 10\n"
                            "# lost_recorder: 5\n# lost_transport: 0\n# complete: 1\n"));
  EXPECT_TRUE(slurp_text(path("f.csv")).ends_with("# gap first=150 count=5 cause=recorder\n"));
  // WAV's whole end text.
  SF_INFO info{};
  SNDFILE* f = sf_open(path("e.wav").c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(sf_get_string(f, SF_STR_TITLE),
               "end_reason=finished requested=300 produced=155 lost_fifo=10 lost_recorder=5 lost_transport=0 "
               "holes_zero_filled=10");
  EXPECT_NE(sf_get_string(f, SF_STR_COMMENT), nullptr);  // the start's text is kept
  sf_close(f);
}

TEST_F(Sinks, AFullDiskIsAnOutputErrorNamingTheFile) {
  // Standard output on /dev/full: named outputs may not be devices.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(full, STDOUT_FILENO);
  ::close(full);
  auto sink = make_bin_sink(std::make_unique<OutputFile>("-", ExistingFile::Refuse));
  sink->begin({meta("AAA00001", {0, 1, 2, 3, 4, 5, 6, 7})});
  std::string message;
  try {
    feed(*sink, 0, "AAA00001");
    sink->flush();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Output);
    message = e.what();
  }
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  EXPECT_NE(message.find("cannot write standard output"), std::string::npos) << message;
  EXPECT_NE(message.find("disk is full"), std::string::npos) << message;
}

}  // namespace
}  // namespace kavrix::acq
