// Recordings whose file cannot be written to the end: a file-size limit
// (RLIMIT_FSIZE, as any user can set it) and, as root, a small tmpfs where
// the free-space reserve ends the recording first. Whatever the format, the
// file holds only rows the board converted, each carrying its index's
// counter value on AN1, and the file and the summary agree: rows + lost =
// produced.
#include <signal.h>
#include <sndfile.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli_fixture.hpp"
#include "kavrix/acq/recording_reader.hpp"
#include "recording_check.hpp"

namespace kavrix::test {

namespace {

constexpr const char* kBoard = "KX3A0017";
constexpr const char* kOther = "AB12CD34";

// The summary line of one board: "SERIAL: N conversions written, M lost (...".
struct Summary {
  uint64_t written = 0, lost = 0;
  bool found = false;
};

Summary summary_of(const std::string& err, const std::string& serial) {
  Summary s;
  std::istringstream lines(err);
  const std::string prefix = serial + ": ";
  for (std::string line; std::getline(lines, line);) {
    unsigned long long w = 0, l = 0;
    if (line.starts_with(prefix) &&
        std::sscanf(line.c_str() + prefix.size(), "%llu conversions written, %llu lost", &w, &l) == 2) {
      s = {w, l, true};
    }
  }
  return s;
}

// What a file holds, read as kavrix.load reads it (WAV through libsndfile).
struct Held {
  uint64_t rows = 0, lost = 0;
  std::string counter;  // check_counter's verdict
};

Held held_in(const std::string& path) {
  Held h;
  if (path.ends_with(".wav")) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return {0, 0, "does not open"};
    std::vector<int16_t> frames(static_cast<std::size_t>(info.frames * info.channels));
    h.rows = static_cast<uint64_t>(sf_readf_short(f, frames.data(), info.frames));
    sf_close(f);
    h.counter = check_counter(frames, static_cast<std::size_t>(info.channels), 0, 0, {});
    return h;
  }
  const acq::ReadBack r = acq::read_recording(path, kBoard);
  h.rows = r.rows;
  std::vector<Gap> gaps;
  for (const auto& g : r.gaps) {
    gaps.push_back({g.first, g.count, static_cast<uint64_t>(g.cause)});
    h.lost += g.count;
  }
  h.counter = check_counter(r.codes, r.channels.size(), 0, r.firstIndex, gaps);
  return h;
}

// Runs what it is given with this file-size limit and SIGXFSZ ignored (so
// a write past it fails with EFBIG instead of killing), as a shell's
// `ulimit -f` would; the test's own process gets them back at once.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    savedSignal_ = ::signal(SIGXFSZ, SIG_IGN);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, savedSignal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t savedSignal_ = SIG_DFL;
};

class WriteFailure : public CliTest {
 protected:
  std::unique_ptr<Child> record_limited(rlim_t limit, const std::vector<std::string>& args) {
    // HDF5 keeps the memory of a file it could not close (only a close that
    // succeeds frees it): under LeakSanitizer that is HDF5's, not ours.
    const std::string supp = path(".lsan-hdf5");
    std::ofstream(supp) << "leak:libhdf5\n";
    const char* saved = std::getenv("LSAN_OPTIONS");
    const std::string before = saved ? saved : "";
    ::setenv("LSAN_OPTIONS", ("suppressions=" + supp + (before.empty() ? "" : ":" + before)).c_str(), 1);
    std::unique_ptr<Child> child;
    {
      FileSizeLimit scope(limit);
      child = kavrix_background(args);
    }
    if (saved) ::setenv("LSAN_OPTIONS", before.c_str(), 1);
    else ::unsetenv("LSAN_OPTIONS");
    return child;
  }
  // The checks every case shares: one board's file against its summary.
  void expect_consistent(const std::string& file, const std::string& err, const std::string& serial) {
    const Summary s = summary_of(err, serial);
    ASSERT_TRUE(s.found) << err;
    const Held h = held_in(file);
    EXPECT_EQ(h.counter, "") << file;
    EXPECT_EQ(h.rows, s.written) << file << "\n" << err;
    if (!file.ends_with(".wav")) {
      EXPECT_EQ(h.rows + h.lost, s.written + s.lost) << file << "\n" << err;
    }
  }
};

struct Case {
  const char* file;
  rlim_t limit;  // bytes: a fraction of what the run makes
};

TEST_F(WriteFailure, AFileSizeLimitEndsTheRecordingWithOnlyWrittenRows) {
  start_sim({kBoard});
  counter(kBoard);
  const Case cases[] = {
      {"lim.h5", 1024 * 1024},
      {"lim.csv", 200 * 1024},
      {"lim.bin", 200 * 1024},
      {"lim.wav", 200 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto child = record_limited(c.limit, {"record", "-d", kBoard, "--rate", "100k", "--channels", "1,2",
                                          "--samples", "400000", "-o", c.file, "--quiet"});
    ASSERT_EQ(child->wait(), 1) << child->err();
    const std::string err = child->err();
    EXPECT_LE(std::filesystem::file_size(path(c.file)), c.limit);
    EXPECT_NE(err.find("cannot write"), std::string::npos) << err;
    EXPECT_NE(err.find("File too large"), std::string::npos) << err;
    EXPECT_EQ(err.find("HDF5-DIAG"), std::string::npos) << err;  // its error stack stays quiet on every thread
    if (err.find("h5clear") != std::string::npos) {
      // HDF5 could not close the file any more: the command the line names
      // makes it readable, with what its last flush wrote.
      EXPECT_NE(err.find("`h5clear -s --increment " + std::string(c.file) + "`"), std::string::npos) << err;
      ASSERT_EQ(std::system(("h5clear -s --increment " + path(c.file) + " > /dev/null 2>&1").c_str()), 0);
    }
    expect_consistent(path(c.file), err, kBoard);
    EXPECT_GT(summary_of(err, kBoard).written, 1000u) << err;  // the limit came after some rows
    if (std::string(c.file).ends_with(".bin")) {
      // The .bin, its sidecar and the summary tell one story, and no
      // temporary is left behind.
      const auto side = nlohmann::json::parse(slurp(path("lim.bin.json")));
      EXPECT_EQ(side.at("rows").get<uint64_t>() * 4, std::filesystem::file_size(path("lim.bin")));
      EXPECT_EQ(side.at("rows").get<uint64_t>(), summary_of(err, kBoard).written);
      for (const auto& e : std::filesystem::directory_iterator(work()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".lim.bin.json")) << e.path();
    }
  }
}

// Standard output appended to a file that already holds earlier work: the
// failed write is not cut back there, and nothing that was in it is lost.
TEST_F(WriteFailure, StandardOutputAppendedToAFileKeepsWhatItHeld) {
  start_sim({kBoard});
  const std::string earlier = std::string(150 * 1024 - 1, 'x') + "\n";
  std::ofstream(path("day.csv")) << earlier;
  const std::string line = std::string(KAVRIX_PATH) + " record -d " + kBoard +
                           " --rate 100k --samples 400000 -O csv -o - --quiet >> day.csv";
  std::unique_ptr<Child> child;
  {
    FileSizeLimit limit(200 * 1024);
    child = std::make_unique<Child>(std::vector<std::string>{"/bin/sh", "-c", line}, work(), "append");
  }
  EXPECT_EQ(child->wait(), 1) << child->err();
  EXPECT_NE(child->err().find("File too large"), std::string::npos) << child->err();
  const std::string held = slurp(path("day.csv"));
  ASSERT_GE(held.size(), earlier.size());
  EXPECT_EQ(held.substr(0, earlier.size()), earlier);
}

TEST_F(WriteFailure, OneFilesFailureLeavesTheOtherBoardsRecording) {
  // Board A makes 100 times the data of board B: only A's file meets the limit.
  start_sim({kBoard, kOther});
  counter(kBoard);
  counter(kOther);
  ASSERT_EQ(kavrix({"config", "-d", kBoard, "--rate", "100k"}).status, 0);
  ASSERT_EQ(kavrix({"config", "-d", kOther, "--rate", "1k"}).status, 0);
  auto child = record_limited(64 * 1024, {"record", "-d", kBoard, "-d", kOther, "--channels", "1", "--duration",
                                          "2", "-o", "two.bin", "--quiet"});
  ASSERT_EQ(child->wait(), 1) << child->err();
  const std::string err = child->err();
  const std::string a = path("two_KX3A0017.bin"), b = path("two_AB12CD34.bin");
  expect_consistent(a, err, kBoard);
  EXPECT_LT(summary_of(err, kBoard).written, 200000u) << err;
  // B ran to its end: every conversion of its two seconds.
  expect_consistent(b, err, kOther);
  EXPECT_EQ(summary_of(err, kOther).written, 2000u) << err;
  EXPECT_EQ(nlohmann::json::parse(slurp(b + ".json")).at("complete"), 1);
  // Each file says its own end.
  EXPECT_EQ(read_end(a).endReason, "write_failed");
  EXPECT_EQ(read_end(b), (StoredEnd{"finished", 2000, true}));
}

// As root: a small tmpfs. The reserve (2 s of data + 1 MiB) ends each
// recording at a flush, before the disk is full, with one line; the file
// closes cleanly and holds what the summary says.
TEST_F(WriteFailure, TheFreeSpaceReserveEndsTheRecordingBeforeTheDiskIsFull) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  start_sim({kBoard});
  counter(kBoard);
  const std::string mnt = path("small");
  std::filesystem::create_directory(mnt);
  ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=6m"), 0) << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};
  // Rates that make about 2 MB/s: the 6 MB fall below the reserve
  // (4 MB + 1 MiB) at the first or second flush.
  struct Run {
    const char* name;
    const char* rate;
  };
  for (const Run& run : {Run{"res.h5", "100k"}, Run{"res.csv", "20k"}, Run{"res.bin", "100k"}, Run{"res.wav", "100k"}}) {
    SCOPED_TRACE(run.name);
    const std::string file = mnt + "/" + run.name;
    Result r = kavrix({"record", "-d", kBoard, "--rate", run.rate, "--samples", "2000000", "-o", file, "--quiet"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("below the reserve"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("cannot write"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("HDF5"), std::string::npos) << r.err;
    expect_consistent(file, r.err, kBoard);
    EXPECT_EQ(read_end(file), (StoredEnd{"write_failed", 2000000, true}));  // closed cleanly, saying why
    if (!std::string(run.name).ends_with(".wav")) {
      EXPECT_TRUE(acq::read_recording(file, kBoard).complete);
    }
    std::filesystem::remove(file);
    std::filesystem::remove(file + ".json");
  }
}

}  // namespace

}  // namespace kavrix::test
