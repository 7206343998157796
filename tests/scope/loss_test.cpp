// Forced holes: a kavrix-simd of the test's own with a FIFO of 2048
// conversions (0.2 s at 10 kSPS) keeps sampling while this whole process is
// stopped for a second, so the FIFO overflows and the stream reports holes.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <QLabel>
#include <QTableWidget>
#include <filesystem>

#include <kavrix/runtime_dir.hpp>

#include "scope_fixture.hpp"

extern char** environ;

namespace kavrix::scope::test {
namespace {

constexpr const char* kBoard = "KX3A0017";

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class LossTest : public ScopeTest {
 protected:
  void SetUp() override {
    simd_ = spawn({KAVRIX_SIMD_PATH, "--fifo-bytes", std::to_string(2048 * 16)});
    ASSERT_GT(simd_, 0);
    wait_listed(kBoard);
  }
  void TearDown() override {
    ScopeTest::TearDown();
    if (simd_ > 0) {
      ::kill(simd_, SIGTERM);
      wait_exit(simd_);
    }
  }
  pid_t simd_ = -1;
};

TEST_F(LossTest, LostConversionsShowInRedWithAMarkWhereEachHoleIs) {
  ASSERT_EQ(wait_exit(spawn({KAVRIX_SIM_PATH, "signal", kBoard, "1", "sine", "--amplitude", "2", "--frequency", "20"})),
            0);
  open();
  ASSERT_TRUE(wait_for([&] { return window->running(); })) << window->state_label()->text();
  choose(kSweep, 0);        // roll
  choose(kTimePerDiv, 1.0);  // ten seconds across
  ASSERT_TRUE(wait_for([&] { return window->view()->frame().state == FrameState::Roll; }));
  const uint64_t before = window->lost();  // a loaded machine may lose some already

  // The whole process stops for a second.
  const pid_t stopper =
      spawn({"/bin/sh", "-c", "kill -STOP " + std::to_string(::getpid()) + "; sleep 1; kill -CONT " +
                                  std::to_string(::getpid())});
  ASSERT_GT(stopper, 0);
  ASSERT_EQ(wait_exit(stopper), 0);
  ASSERT_TRUE(wait_for([&] { return window->lost() > before && !window->view()->frame().holes.empty(); }))
      << window->state_label()->text();

  EXPECT_EQ(window->lost_label()->text(), QStringLiteral("Lost: %1").arg(window->lost()));
  EXPECT_TRUE(window->lost_label()->styleSheet().contains("color: rgb(220, 0, 0)"));
  const Frame& f = window->view()->frame();
  uint64_t inWindow = 0;
  for (const auto& h : f.holes) inWindow += h.count;
  EXPECT_GT(inWindow, 0u);
  EXPECT_LE(inWindow, window->lost());
  EXPECT_TRUE(cell(0, 7).isEmpty()) << "no frequency across a hole";
  EXPECT_FALSE(cell(0, 2).isEmpty()) << "the mean stays, from stored conversions";

  // The time axis strip is red under each hole and only there.
  const QImage image = window->view()->grab().toImage();
  const int y = image.height() - 4;
  auto red = [&](int x) {
    const QColor c = image.pixelColor(x, y);
    return c.red() > 200 && c.green() < 60 && c.blue() < 60;
  };
  for (const auto& h : f.holes) {
    const int x = static_cast<int>(f.grid.x_of(static_cast<double>(h.first) + h.count / 2.0));
    EXPECT_TRUE(red(std::clamp(x, 0, image.width() - 1))) << "hole at " << h.first;
  }
  int redColumns = 0;
  for (int x = 0; x < image.width(); ++x) redColumns += red(x);
  EXPECT_LT(redColumns, image.width() / 2);
}

}  // namespace
}  // namespace kavrix::scope::test
