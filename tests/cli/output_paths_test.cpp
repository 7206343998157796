// Output names in a shared directory, as an attacker plants them: a
// recording never writes through a symbolic link, into a FIFO or another
// user's file, and its side files never follow a planted name either.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "cli_fixture.hpp"
#include "recording_check.hpp"

namespace kavrix::test {

namespace {

constexpr const char* kBoard = "KX3A0017";
constexpr uid_t kNobody = 65534;
constexpr const char* kSecret = "root only\n";

class OutputPaths : public CliTest {
 public:  // the planting table's functions use them
  // A sticky directory everyone may write, owned by nobody (like /tmp), and
  // beside it a file only root may read or write.
  void SetUp() override {
    CliTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "planting another user's files needs root";
    shared_ = path("shared");
    secret_ = path("secret");
    ASSERT_EQ(::mkdir(shared_.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(shared_.c_str(), 01777), 0);
    ASSERT_EQ(::chown(shared_.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(work().c_str(), 0755), 0);  // nobody reaches the shared directory
    write_file(secret_, kSecret, 0600);
    start_sim({kBoard});
  }
  static void write_file(const std::string& p, const std::string& text, mode_t mode) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  // Plants as nobody would: the name belongs to nobody.
  void link_as_nobody(const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), name.c_str()), 0) << name;
    ASSERT_EQ(::lchown(name.c_str(), kNobody, kNobody), 0);
  }
  std::string in_shared(const std::string& name) const { return shared_ + "/" + name; }

  std::string shared_, secret_;
};

struct Planted {
  const char* what;
  const char* output;  // in the shared directory
  bool overwrite;
  int status;
  const char* line;  // the refusal, after "refusing to write <shared>/"; empty: none
  std::function<void(OutputPaths&)> plant;
};

TEST_F(OutputPaths, PlantedNamesAreRefusedAndTheirTargetsUntouched) {
  const std::vector<Planted> cases{
      {"a link to a root-only file", "a.h5", false, 1, "a.h5: it is a symbolic link",
       [](OutputPaths& t) { t.link_as_nobody(t.secret_, t.in_shared("a.h5")); }},
      {"the same with --overwrite", "b.csv", true, 1, "b.csv: it is a symbolic link",
       [](OutputPaths& t) { t.link_as_nobody(t.secret_, t.in_shared("b.csv")); }},
      {"a dangling link, HDF5 with --overwrite", "c.h5", true, 1, "c.h5: it is a symbolic link",
       [](OutputPaths& t) { t.link_as_nobody(t.in_shared("made-by-us"), t.in_shared("c.h5")); }},
      {"a named pipe", "d.bin", false, 1, "d.bin: it is a named pipe",
       [](OutputPaths& t) {
         ASSERT_EQ(::mkfifo(t.in_shared("d.bin").c_str(), 0666), 0);
         ASSERT_EQ(::chown(t.in_shared("d.bin").c_str(), kNobody, kNobody), 0);
       }},
      {"another user's file with --overwrite", "e.wav", true, 1, "e.wav: it belongs to another user",
       [](OutputPaths& t) {
         write_file(t.in_shared("e.wav"), "theirs", 0666);
         ASSERT_EQ(::chown(t.in_shared("e.wav").c_str(), kNobody, kNobody), 0);
       }},
      {"the sidecar's name as a link", "f.bin", false, 1, "f.bin.json: it is a symbolic link",
       [](OutputPaths& t) { t.link_as_nobody(t.secret_, t.in_shared("f.bin.json")); }},
      {"a temporary name a sidecar might take", "g.bin", false, 0, "",
       [](OutputPaths& t) {
         t.link_as_nobody(t.secret_, t.in_shared("g.bin.json.tmp"));
         t.link_as_nobody(t.secret_, t.in_shared(".g.bin.json.tmp"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant(*this);
    std::vector<std::string> args{"record", "-d", kBoard, "--rate", "10k", "--samples", "1000", "-o",
                                  in_shared(c.output), "--quiet"};
    if (c.overwrite) args.push_back("--overwrite");
    const Result r = kavrix(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::string refusal = std::string("refusing to write ") + shared_ + "/" + c.line;
    if (*c.line) {
      EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("refusing"), r.err.rfind("refusing")) << "one line: " << r.err;
    } else {
      EXPECT_EQ(r.err.find("refusing"), std::string::npos) << r.err;
    }
    EXPECT_EQ(slurp(secret_), kSecret);
    struct stat st{};
    ASSERT_EQ(::stat(secret_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
  }
  EXPECT_FALSE(std::filesystem::exists(in_shared("made-by-us")));
  EXPECT_EQ(slurp(in_shared("e.wav")), "theirs");
  EXPECT_TRUE(std::filesystem::is_fifo(in_shared("d.bin")));
}

// --overwrite writes the new recording beside the old file and renames it
// over at the end: a run killed before then leaves the old file whole, and
// a finished one replaces it (the old file's other names keep the old data).
TEST_F(OutputPaths, OverwriteReplacesTheFileOnlyAtTheEnd) {
  counter(kBoard);
  const std::string file = in_shared("mine.h5"), other = in_shared("old-name.h5");
  write_file(file, "old recording", 0644);
  ASSERT_EQ(::link(file.c_str(), other.c_str()), 0);

  auto killed = kavrix_background({"record", "-d", kBoard, "--rate", "10k", "--continuous", "-o", file,
                                   "--overwrite", "--quiet"});
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : std::filesystem::directory_iterator(shared_))
      if (e.path().filename().string().starts_with(".mine.h5.") && e.file_size() > 0) return true;
    return false;
  }));
  killed->signal(SIGKILL);
  killed->wait();
  EXPECT_EQ(slurp(file), "old recording");

  const Result r = kavrix({"record", "-d", kBoard, "--rate", "10k", "--samples", "3000", "-o", file, "--overwrite",
                           "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto b = read_h5(file, kBoard);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->rows(), 3000u);
  EXPECT_EQ(b->complete, 1u);
  EXPECT_EQ(check_counter(b->codes, b->cols, 0, b->firstIndex, b->gaps), "");
  EXPECT_EQ(slurp(other), "old recording");
}

}  // namespace

}  // namespace kavrix::test
