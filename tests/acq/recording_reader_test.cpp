// Recordings read back: what each writer stored comes back as rows, each
// row's index and the holes, whatever the format.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "kavrix/acq/error.hpp"
#include "kavrix/acq/formats.hpp"
#include "kavrix/acq/recording_reader.hpp"

namespace kavrix::acq {
namespace {

class RecordingReader : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavrix-reader-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  static constexpr double kVpc = 10.0 / 32768;

  static BoardMeta meta(const std::string& serial, std::vector<int> channels) {
    BoardMeta m;
    m.serial = serial;
    m.firstIndex = 1000;
    m.rateHz = 5000;
    m.voltsPerCode = kVpc;
    m.rangeV = 10;
    m.channels = std::move(channels);
    m.startNs = 1700000000123456789;
    return m;
  }

  // Indexes 1000..1004 lost (fifo) before the first row, 1005..1064 stored,
  // 1065..1071 lost (recorder), 1072..1101 stored, 1102..1104 lost at the
  // end (transport). Channel c of index i holds (i % 1000) * 8 + c.
  static void write(Sink& sink, std::size_t board, const std::string& serial, bool finish = true) {
    auto block = [&](uint64_t first, uint64_t count) {
      std::vector<int16_t> codes(count * 8);
      for (uint64_t i = 0; i < count; ++i)
        for (int c = 0; c < 8; ++c) codes[i * 8 + c] = static_cast<int16_t>((first + i) % 1000 * 8 + c);
      sink.block(board, Block{serial, first, count, codes, kVpc, 0});
    };
    sink.loss(board, {1000, 5, LossCause::Fifo});
    block(1005, 60);
    sink.loss(board, {1065, 7, LossCause::Recorder});
    block(1072, 30);
    sink.loss(board, {1102, 3, LossCause::Transport});
    if (!finish) return;
    BoardTotals t;
    t.rows = 90;
    t.lost = {5, 7, 3};
    sink.finish(std::vector<BoardTotals>(board + 1, t), true);
  }

  std::string dir_;
};

TEST_F(RecordingReader, EveryFormatGivesBackTheRowsTheirIndexesAndTheHoles) {
  struct Case {
    const char* name;
    bool raw;
  };
  for (const Case& c : {Case{"r.h5", false}, Case{"r.bin", false}, Case{"r.csv", false}, Case{"r.csv", true}}) {
    SCOPED_TRACE(std::string(c.name) + (c.raw ? " raw" : ""));
    const std::string p = path(c.name);
    std::filesystem::remove(p);
    std::unique_ptr<Sink> sink = std::string(c.name) == "r.h5" ? make_hdf5_sink(p, true)
                                 : std::string(c.name) == "r.bin"
                                     ? make_bin_sink(std::make_unique<OutputFile>(p, true))
                                     : make_csv_sink(std::make_unique<OutputFile>(p, true), c.raw);
    sink->begin({meta("KXR00001", {6, 0})});
    write(*sink, 0, "KXR00001");
    const ReadBack r = read_recording(p, "");
    EXPECT_EQ(r.serial, "KXR00001");
    EXPECT_EQ(r.firstIndex, 1000u);
    EXPECT_EQ(r.rateHz, 5000.0);
    EXPECT_EQ(r.channels, (std::vector<std::string>{"AN7", "AN1"}));
    EXPECT_TRUE(r.complete);
    ASSERT_EQ(r.rows, 90u);
    ASSERT_EQ(r.index.size(), 90u);
    for (std::size_t i = 0; i < 90; ++i) {
      const uint64_t expect = i < 60 ? 1005 + i : 1072 + (i - 60);
      ASSERT_EQ(r.index[i], expect) << "row " << i;
      const int an7 = static_cast<int>(expect % 1000 * 8 + 6), an1 = static_cast<int>(expect % 1000 * 8);
      if (r.hasCodes) {
        ASSERT_EQ(r.codes[i * 2], an7);
        ASSERT_EQ(r.codes[i * 2 + 1], an1);
      } else {
        ASSERT_NEAR(r.volts[i * 2], an7 * kVpc, 1e-6);
        ASSERT_NEAR(r.volts[i * 2 + 1], an1 * kVpc, 1e-6);
      }
    }
    EXPECT_EQ(r.hasCodes, std::string(c.name) != "r.csv" || c.raw);
    ASSERT_EQ(r.gaps.size(), 3u);
    EXPECT_EQ(r.gaps[0].first, 1000u);
    EXPECT_EQ(r.gaps[1].count, 7u);
    EXPECT_EQ(r.gaps[1].cause, LossCause::Recorder);
    EXPECT_EQ(r.gaps[2].cause, LossCause::Transport);
  }
}

TEST_F(RecordingReader, AnHdf5FileOfSeveralBoardsNeedsASerialAndAKilledOneReadsToItsFlush) {
  auto sink = make_hdf5_sink(path("two.h5"), false);
  sink->begin({meta("KXR00001", {0}), meta("KXR00002", {0, 1})});
  write(*sink, 0, "KXR00001", false);
  write(*sink, 1, "KXR00002", false);
  sink->flush();
  try {
    read_recording(path("two.h5"), "");
    FAIL() << "no board was chosen";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::BadSetting);
    EXPECT_NE(std::string(e.what()).find("KXR00001, KXR00002"), std::string::npos) << e.what();
  }
  const ReadBack r = read_recording(path("two.h5"), "kxr00002");  // still being written
  EXPECT_EQ(r.rows, 90u);
  EXPECT_EQ(r.channels.size(), 2u);
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.index.back(), 1101u);
  EXPECT_THROW(read_recording(path("two.h5"), "KXR00003"), Error);
}

TEST_F(RecordingReader, WhatCannotBeReadIsRefusedWithItsReason) {
  std::ofstream(path("r.bin")) << "xxxx";
  std::ofstream(path("r.csv")) << "a,b\n1,2\n";
  std::ofstream(path("r.wav")) << "RIFF";
  struct Case {
    std::string name;
    ErrorKind kind;
    const char* says;
  };
  for (const Case& c : {Case{"r.wav", ErrorKind::BadSetting, "zero-fills its holes"},
                        Case{"r.txt", ErrorKind::BadSetting, ".h5, .bin and .csv"},
                        Case{"r.bin", ErrorKind::Output, "r.bin.json is missing"},
                        Case{"r.csv", ErrorKind::Output, "not a kavrix CSV"},
                        Case{"none.h5", ErrorKind::Output, "not an HDF5 file"}}) {
    SCOPED_TRACE(c.name);
    try {
      read_recording(path(c.name), "");
      ADD_FAILURE() << "read";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace kavrix::acq
