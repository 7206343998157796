// The window's slow work off its thread: a save held on a disk the test
// controls leaves the window painting and saying it is busy, a second save
// cannot start meanwhile, and the result is shown when it ends; a failed
// save says so and its file says how it ended. A history larger than the
// memory is refused before it is made, with the longest that fits offered.
#include <QAction>
#include <QComboBox>
#include <QEvent>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QStatusBar>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <kavrix/acq/error.hpp>
#include <kavrix/acq/recording_reader.hpp>

#include "format.hpp"
#include "i18n.hpp"
#include "save_window.hpp"
#include "scope_fixture.hpp"

namespace kavrix::scope::test {
namespace {

constexpr const char* kBoard = "KX3A0017";

// Holds whoever passes until the test opens it: a disk as slow as the test wants.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    // Bounded, so that a save made on the window's own thread fails the
    // test instead of hanging it.
    cv_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false, entered_ = false;
};

// Opens the gate however the test ends, so that the window's thread is not left waiting.
struct OpenAtEnd {
  Gate& gate;
  ~OpenAtEnd() { gate.open(); }
};

// The library's own writer behind a gate at begin(), and optionally a disk
// that fails every block.
class HeldSink : public acq::Sink {
 public:
  HeldSink(std::unique_ptr<acq::Sink> inner, Gate& gate, bool failBlocks)
      : inner_(std::move(inner)), gate_(gate), fail_(failBlocks) {}
  void begin(const std::vector<acq::BoardMeta>& boards) override {
    gate_.pass();
    inner_->begin(boards);
  }
  void block(std::size_t board, const acq::Block& b) override {
    if (fail_) throw acq::Error(acq::ErrorKind::Output, "no space left on the test's disk");
    inner_->block(board, b);
  }
  void loss(std::size_t board, const acq::Loss& l) override { inner_->loss(board, l); }
  void flush() override { inner_->flush(); }
  void finish(const std::vector<acq::BoardTotals>& totals, acq::FileEnd end) override { inner_->finish(totals, end); }
  void cut_back(std::vector<acq::BoardTotals>& totals) override { inner_->cut_back(totals); }

 private:
  std::unique_ptr<acq::Sink> inner_;
  Gate& gate_;
  bool fail_;
};

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
 public:
  std::atomic<int> paints{0};
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    return false;
  }
};

class BusyScope : public ScopeTest {
 protected:
  // The board running at 10 kSPS in roll mode, a full 100 ms window on screen.
  void open_rolling(bool failBlocks = false) {
    start_sim({kBoard});
    StartOptions o;
    o.makeSink = [this, failBlocks](const std::string& path, acq::Format format) {
      ++sinksMade;
      return std::make_unique<HeldSink>(make_window_sink(path, format), gate, failBlocks);
    };
    open(o);
    ASSERT_TRUE(wait_for([&] { return window->running(); })) << window->state_label()->text();
    choose(kRate, 1e4);
    choose(kSweep, 0);
    choose(kTimePerDiv, 10e-3);
    ASSERT_TRUE(wait_for([&] {
      const Frame& f = window->view()->frame();
      return window->running() && f.state == FrameState::Roll && f.grid.column_first(0) > f.firstIndex;
    }));
  }
  std::vector<QAction*> save_actions() const {
    std::vector<QAction*> out;
    for (QAction* a : window->menuBar()->actions().front()->menu()->actions())
      if (a->text().contains("PNG") || a->text().contains("HDF5") || a->text().contains("CSV")) out.push_back(a);
    return out;
  }

  Gate gate;
  std::atomic<int> sinksMade{0};
};

TEST_F(BusyScope, AHeldSaveLeavesTheWindowPaintingAndSaysItIsBusyInChineseThenSaved) {
  const auto chinese = install_translations(QLocale(QLocale::Chinese, QLocale::China));
  ASSERT_FALSE(chinese.empty());
  OpenAtEnd opener{gate};
  open_rolling();
  ASSERT_EQ(save_actions().size(), 3u);
  PaintCounter counter;
  window->view()->installEventFilter(&counter);
  int fired = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++fired; });
  timer.start(5);

  const Frame& f = window->view()->frame();
  const uint64_t a = f.grid.column_first(0), b = f.grid.column_first(f.grid.columns);
  ASSERT_EQ(b - a, 1000u);  // 100 ms at 10 kSPS
  window->save_in_background(QStringLiteral("win.csv"), SaveKind::Csv);
  const QString busy = QStringLiteral("正在保存 win.csv...");
  EXPECT_EQ(window->busy(), busy);
  EXPECT_EQ(window->statusBar()->currentMessage(), busy);
  ASSERT_TRUE(wait_for([&] { return gate.entered(); }));

  // Held on the disk: the timers fire, new conversions reach the screen
  // and the view repaints, while the status bar still says it is saving.
  const uint64_t shownAtHold = window->view()->frame().grid.column_first(0);
  fired = 0;
  counter.paints = 0;
  ASSERT_TRUE(wait_for([&] {
    return fired >= 10 && counter.paints >= 3 && window->view()->frame().grid.column_first(0) > shownAtHold;
  })) << fired << " timer shots, " << counter.paints << " paints";
  EXPECT_EQ(window->statusBar()->currentMessage(), busy);
  for (QAction* action : save_actions()) EXPECT_FALSE(action->isEnabled()) << action->text();
  window->save_in_background(QStringLiteral("second.csv"), SaveKind::Csv);  // as a second click would
  window->save_in_background(QStringLiteral("second.png"), SaveKind::Png);
  EXPECT_TRUE(window->running());

  gate.open();
  ASSERT_TRUE(wait_for([&] { return window->busy().isEmpty(); }));
  EXPECT_EQ(window->statusBar()->currentMessage(), QStringLiteral("已保存 win.csv"));
  for (QAction* action : save_actions()) EXPECT_TRUE(action->isEnabled()) << action->text();
  EXPECT_EQ(sinksMade.load(), 1);
  EXPECT_FALSE(QFile::exists("second.csv"));
  EXPECT_FALSE(QFile::exists("second.png"));

  // The file holds the window as it was asked for, and says it finished.
  const acq::ReadBack r = acq::read_recording("win.csv", "");
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.endReason, "finished");
  EXPECT_EQ(r.requested, b - a);
  ASSERT_EQ(r.rows, b - a);
  EXPECT_EQ(r.index.front(), a);
  EXPECT_TRUE(r.gaps.empty());

  // The view as PNG goes the same way.
  window->save_in_background(QStringLiteral("view.png"), SaveKind::Png);
  ASSERT_TRUE(wait_for([&] { return window->busy().isEmpty(); }));
  EXPECT_EQ(window->statusBar()->currentMessage(), QStringLiteral("已保存 view.png"));
  EXPECT_EQ(QImage("view.png").size(), window->view()->size());
}

TEST_F(BusyScope, AFailedSaveSaysSoInTheStatusBarAndADialogAndItsFileSaysWriteFailed) {
  gate.open();
  open_rolling(true);
  window->save_in_background(QStringLiteral("win.h5"), SaveKind::Hdf5);
  ASSERT_TRUE(wait_for([&] { return window->busy().isEmpty(); }));
  const QString why = QStringLiteral("no space left on the test's disk");
  EXPECT_EQ(window->statusBar()->currentMessage(), QStringLiteral("Not saved: ") + why);
  const auto* box = window->findChild<QMessageBox*>();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text(), why);
  EXPECT_TRUE(box->isVisible());
  EXPECT_TRUE(window->running());  // the run goes on

  const acq::ReadBack r = acq::read_recording("win.h5", "");
  EXPECT_EQ(r.endReason, "write_failed");
  EXPECT_EQ(r.rows, 0u);

  // Nothing to save yet is said the same way, without touching a file.
  window->stop_button()->click();
  window.reset();
  StartOptions o;
  o.run = false;
  open(o);
  window->save_in_background(QStringLiteral("empty.csv"), SaveKind::Csv);
  EXPECT_EQ(window->statusBar()->currentMessage(), QStringLiteral("Not saved: Nothing captured yet"));
  EXPECT_FALSE(QFile::exists("empty.csv"));
}

// Half of this is what a history may take.
constexpr uint64_t kMiB = uint64_t{1} << 20;

TEST_F(ScopeTest, AHistoryLargerThanHalfTheAvailableMemoryIsRefusedWithTheLongestThatFits) {
  start_sim({kBoard});
  const struct {
    const char* name;
    uint64_t memAvailable;
    bool offered;  // a shorter history fits
  } cases[] = {{"a shorter one fits", 16 * kMiB, true}, {"not even a second fits", 256 * 1024, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartOptions o;
    o.run = false;
    o.historySeconds = 100;
    o.memAvailable = [m = c.memAvailable] { return std::optional<uint64_t>(m); };
    open(o);
    choose(kRate, 1e4);
    // The user picks the board: it opens and would run.
    const int i = window->boards()->findData(QString(kBoard));
    ASSERT_GE(i, 0);
    window->boards()->setCurrentIndex(i);
    emit window->boards()->activated(i);

    EXPECT_FALSE(window->running());
    EXPECT_FALSE(window->capture());
    QMessageBox* box = window->history_refusal();
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->isVisible());
    const QString text = box->text();
    EXPECT_EQ(window->state_label()->text(), text);
    const QRegularExpression form(
        QStringLiteral(R"(^A history of 100 s at (.+) needs (\d+) MiB, more than the (\d+) MiB it may take \(half of )"
                       R"(the memory available\)\. (The longest that fits is (\d+) s\.|Not even 1 s fits\.)$)"));
    const auto m = form.match(text);
    ASSERT_TRUE(m.hasMatch()) << text;
    EXPECT_EQ(m.captured(1), format_rate(1e4));
    // A million conversions of 16 bytes and their pyramid.
    EXPECT_GE(m.captured(2).toInt(), 16) << text;
    EXPECT_LE(m.captured(2).toInt(), 24) << text;
    EXPECT_EQ(m.captured(3).toULongLong(), (c.memAvailable / 2 + kMiB - 1) / kMiB);

    QPushButton* use = nullptr;
    for (QAbstractButton* button : box->buttons())
      if (button->text().startsWith("Use ")) use = qobject_cast<QPushButton*>(button);
    if (!c.offered) {
      EXPECT_FALSE(use);
      EXPECT_TRUE(m.captured(5).isEmpty()) << text;
      window.reset();
      continue;
    }
    ASSERT_TRUE(use);
    const uint64_t longest = m.captured(5).toULongLong();
    EXPECT_EQ(use->text(), QStringLiteral("Use %1 s").arg(longest));
    // What it offers fits the budget, and a second more would not.
    const uint64_t budget = c.memAvailable / 2;
    EXPECT_LE(History::bytes_for(*history_conversions(1e4, double(longest))), budget);
    EXPECT_GT(History::bytes_for(*history_conversions(1e4, double(longest + 1))), budget);

    use->click();
    ASSERT_TRUE(window->running()) << window->state_label()->text();
    EXPECT_EQ(window->history_seconds()->value(), static_cast<int>(longest));
    EXPECT_GE(window->capture()->history.capacity(), longest * 10000);
    EXPECT_TRUE(wait_for([&] { return !window->history_refusal(); }));
    window.reset();
  }
}

}  // namespace
}  // namespace kavrix::scope::test
