// The window following a board published by `kavrix publish` into a real
// nats-server of the test's own: what it holds is what the board made, the
// settings that would command the board are disabled, channels not
// published stay off, runs end and newer ones are taken up, and holes from
// the network show as local ones do.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <regex>
#include <thread>

#include "cli_fixture.hpp"
#include "i18n.hpp"
#include "nats_servers.hpp"
#include "require.hpp"
#include "scope_fixture.hpp"

namespace kavrix::scope::test {
namespace {

constexpr const char* kBoard = "KX3A0017";
constexpr const char* kOther = "KX3A0042";
constexpr double kAn3Volts = 1.5;

// The run id and the conversions stored, from publish's summary line.
struct Published {
  std::string run;
  uint64_t stored = 0;
};
Published summary(const std::string& err) {
  std::smatch m;
  const std::regex line(std::string(kBoard) + R"(: (\d+) conversions stored, 0 lost.*run ([0-9a-f]{32}))");
  if (!std::regex_search(err, m, line)) return {};
  return {m[2].str(), std::stoull(m[1].str())};
}

// A TCP relay between the window and the server that the test can freeze:
// while frozen it passes nothing on, as a server that does not answer.
class FreezingRelay {
 public:
  explicit FreezingRelay(int upstreamPort) : upstream_(upstreamPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "relay: " << strerror(errno);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~FreezingRelay() {
    stop_ = true;
    thread_.join();
    for (const auto& [x, y] : pairs_) {
      ::close(x);
      ::close(y);
    }
    ::close(listener_);
  }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  void freeze(bool on) { frozen_ = on; }

 private:
  void loop() {
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      if (!frozen_)
        for (const auto& [x, y] : pairs_) {
          fds.push_back({x, POLLIN, 0});
          fds.push_back({y, POLLIN, 0});
        }
      if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
      if (fds[0].revents & POLLIN) accept_one();
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        const auto& [x, y] = pairs_[(i - 1) / 2];
        const int from = i % 2 ? x : y, to = i % 2 ? y : x;
        char buf[65536];
        const ssize_t n = ::read(from, buf, sizeof buf);
        if (n > 0 && ::send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n) continue;
        ::shutdown(to, SHUT_RDWR);  // one side gone: so is the other
      }
    }
  }
  void accept_one() {
    const int in = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (in < 0) return;
    const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(upstream_));
    if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(in);
      ::close(out);
      return;
    }
    pairs_.emplace_back(in, out);
  }

  int upstream_;
  int listener_ = -1;
  int port_ = 0;
  std::vector<std::pair<int, int>> pairs_;  // the relay's thread's own
  std::atomic<bool> frozen_{false}, stop_{false};
  std::thread thread_;
};

class RemoteScope : public ScopeTest {
 protected:
  void SetUp() override {
    KAVRIX_NEEDS(kavrix::test::NatsServers::available(), "nats-server");
    // A store of the test's own: a stream left by another test keeps its limits.
    const QString name = QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name());
    QDir::current().mkpath(name);
    dir_ = QDir::current().filePath(name).toStdString();
    servers_ = std::make_unique<kavrix::test::NatsServers>(dir_, 1);
    start_sim({kBoard, kOther});
    // AN1 counts conversions, so every index can be checked; AN3 is a level.
    for (const char* board : {kBoard, kOther}) {
      sim->setSignal(board, 1, {.kind = sim::SignalKind::Counter});
      sim->setSignal(board, 3, {.kind = sim::SignalKind::Dc, .offset = kAn3Volts});
    }
  }
  void TearDown() override {
    window.reset();
    publisher_.reset();
    servers_.reset();
    ScopeTest::TearDown();
  }
  // kavrix publish of AN1 and AN3 of kBoard, at 1 kSPS unless told, with
  // these further arguments.
  std::unique_ptr<kavrix::test::Child> publish(std::vector<std::string> more, const std::string& rate = "1k",
                                               std::vector<std::string> boards = {"-d", kBoard}) {
    std::vector<std::string> a{KAVRIX_PATH, "publish", "--rate",          rate,        "--channels", "1,3",
                               "--to",      servers_->urls(), "--host-id", "lab", "--quiet"};
    a.insert(a.end(), boards.begin(), boards.end());
    a.insert(a.end(), more.begin(), more.end());
    return std::make_unique<kavrix::test::Child>(a, dir_, "publish" + std::to_string(++publishes_));
  }
  void open_remote(const std::string& urls, const QString& device = {}, double historySeconds = 100) {
    StartOptions o;
    o.device = device;
    o.historySeconds = historySeconds;
    o.remote.emplace().urls = urls;
    o.remotePollMs = 300;
    open(o);
  }
  // Every index the capture holds (`whole`: from its first) is stored, in
  // order, with the board's counter on AN1 and the level on AN3; AN2, not
  // published, holds 0. Returns the indexes held.
  uint64_t expect_board_values(const Capture& c, bool whole = true) {
    const History& h = c.history;
    if (whole) {
      EXPECT_EQ(h.begin(), h.first());
    }
    std::optional<uint16_t> offset;
    for (uint64_t i = h.begin(); i < h.end(); ++i) {
      if (!h.stored(i)) {
        ADD_FAILURE() << "index " << i << " not stored";
        break;
      }
      const auto diff = static_cast<uint16_t>(static_cast<uint16_t>(h.code(i, 0)) - static_cast<uint16_t>(i));
      if (!offset) offset = diff;
      if (diff != *offset) {
        ADD_FAILURE() << "index " << i << " holds counter " << static_cast<uint16_t>(h.code(i, 0));
        break;
      }
      if (h.code(i, 1) != 0 || std::abs(h.code(i, 2) * c.voltsPerCode - kAn3Volts) > 0.01) {
        ADD_FAILURE() << "index " << i << ": AN2 " << h.code(i, 1) << ", AN3 " << h.code(i, 2);
        break;
      }
    }
    return h.end() - h.begin();
  }
  // Conversions the capture shown holds.
  uint64_t held() const {
    const auto c = window->capture();
    if (!c) return 0;
    std::lock_guard lock(c->mutex);
    return c->history.end() - c->history.begin();
  }

  std::string dir_;
  std::unique_ptr<kavrix::test::NatsServers> servers_;
  std::unique_ptr<kavrix::test::Child> publisher_;
  int publishes_ = 0;
};

TEST_F(RemoteScope, FollowsTheNewestRunLiveViewOnlyUntilItEndsThenTakesUpTheNext) {
  publisher_ = publish({"--continuous"});
  open_remote(servers_->urls());
  ASSERT_TRUE(wait_for([&] { return window->running() && held() >= 2000; })) << window->state_label()->text();
  const std::string run = window->remote_run();

  // View-only: what would command the board is disabled and shows the run's
  // own settings; the unpublished AN2 is off and stays off when clicked.
  for (ChoiceId id : {kRate, kRange, kOversampling}) EXPECT_FALSE(window->choice(id)->isEnabled()) << id;
  EXPECT_TRUE(window->choice(kTimePerDiv)->isEnabled());
  EXPECT_EQ(window->choice(kRate)->currentData().toDouble(), 1000.0);
  EXPECT_TRUE(window->rate_label()->text().startsWith("Rate: 1.000 kS/s")) << window->rate_label()->text();
  EXPECT_FALSE(window->trace_on(1)->isEnabled());
  window->trace_on(1)->click();
  EXPECT_FALSE(window->trace_on(1)->isChecked());
  EXPECT_TRUE(window->trace_on(0)->isEnabled() && window->trace_on(0)->isChecked());
  EXPECT_TRUE(window->trace_on(2)->isEnabled());
  EXPECT_EQ(window->boards()->count(), 1);
  EXPECT_EQ(window->boards()->currentText(), kBoard);
  for (const std::string& part : {std::string(kBoard), run, servers_->urls()})
    EXPECT_TRUE(window->windowTitle().contains(QString::fromStdString(part))) << window->windowTitle() << " " << part;
  EXPECT_FALSE(window->fifo_label()->isVisible());
  EXPECT_EQ(window->lost_label()->text(), "Lost: 0");
  {
    const auto c = window->capture();
    std::lock_guard lock(c->mutex);
    EXPECT_EQ(c->serial, kBoard);
    EXPECT_EQ(c->channels, (std::vector<int>{0, 2}));
    expect_board_values(*c);
  }

  // Stop stops following; Run follows the run again from its start.
  window->stop_button()->click();
  EXPECT_FALSE(window->running());
  EXPECT_EQ(window->state_label()->text(), "Stopped");
  window->run_button()->click();
  ASSERT_TRUE(wait_for([&] { return window->running(); })) << window->state_label()->text();
  EXPECT_EQ(window->remote_run(), run);
  ASSERT_TRUE(wait_for([&] { return held() >= 2000; }));

  // The publisher ends the run: the window holds every conversion it stored.
  publisher_->signal(SIGINT);
  ASSERT_EQ(publisher_->wait(std::chrono::seconds(30)), 0) << publisher_->err();
  const Published first = summary(publisher_->err());
  ASSERT_EQ(first.run, run) << publisher_->err();
  ASSERT_TRUE(wait_for([&] { return !window->running(); })) << window->state_label()->text();
  EXPECT_EQ(window->state_label()->text(), QString::fromStdString("Run " + run + " ended"));
  {
    const auto c = window->capture();
    std::lock_guard lock(c->mutex);
    EXPECT_EQ(expect_board_values(*c), first.stored);
  }
  // The window saved holds the published columns only.
  const QString csv = QDir::current().filePath(QStringLiteral("window.csv"));
  QString error;
  ASSERT_TRUE(window->save_window(csv, acq::Format::Csv, &error)) << error;
  QFile file(csv);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_TRUE(file.readAll().contains("index,time_s,AN1,AN3\n"));

  // A newer run of the board is taken up by itself.
  publisher_ = publish({"--continuous"});
  ASSERT_TRUE(wait_for([&] { return window->running() && window->remote_run() != run && held() >= 500; }))
      << window->state_label()->text();
  EXPECT_TRUE(window->windowTitle().contains(QString::fromStdString(window->remote_run()))) << window->windowTitle();
  {
    const auto c = window->capture();
    std::lock_guard lock(c->mutex);
    expect_board_values(*c);
  }

  // A publisher that dies leaves its run open; a newer run replaces it.
  const std::string second = window->remote_run();
  publisher_->signal(SIGKILL);
  publisher_->wait(std::chrono::seconds(10));
  publisher_ = publish({"--continuous"});
  ASSERT_TRUE(wait_for([&] { return window->running() && window->remote_run() != second && held() >= 500; }))
      << window->state_label()->text();
  EXPECT_NE(window->remote_run(), run);
}

TEST_F(RemoteScope, OpeningARunWhileTheServerDoesNotAnswerLeavesTheWindowPaintingAndSaysSo) {
  const std::string direct = servers_->url(0);
  FreezingRelay relay(std::stoi(direct.substr(direct.rfind(':') + 1)));
  publisher_ = publish({"--continuous"});
  open_remote(relay.url());
  ASSERT_TRUE(wait_for([&] { return window->running() && held() >= 500; })) << window->state_label()->text();
  const std::string run = window->remote_run();
  window->stop_button()->click();
  ASSERT_FALSE(window->running());

  // Run asks the stream where to start; the server does not answer.
  relay.freeze(true);
  int fired = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++fired; });
  timer.start(5);
  window->run_button()->click();
  const QString busy = QStringLiteral("Opening run %1 of %2...").arg(QString::fromStdString(run), kBoard);
  EXPECT_EQ(window->busy(), busy);
  EXPECT_EQ(window->statusBar()->currentMessage(), busy);
  EXPECT_FALSE(window->running());
  // Another open cannot be asked for meanwhile; Stop can.
  EXPECT_FALSE(window->run_button()->isEnabled());
  EXPECT_FALSE(window->single_button()->isEnabled());
  EXPECT_FALSE(window->boards()->isEnabled());
  EXPECT_TRUE(window->stop_button()->isEnabled());
  ASSERT_TRUE(wait_for([&] { return fired >= 10; }));  // the window's loop goes on
  EXPECT_EQ(window->busy(), busy);

  // The server answers again: the run is followed and the window is free.
  relay.freeze(false);
  ASSERT_TRUE(wait_for([&] { return window->running() && held() >= 500; })) << window->state_label()->text();
  EXPECT_EQ(window->remote_run(), run);
  EXPECT_TRUE(window->busy().isEmpty());
  EXPECT_TRUE(window->statusBar()->currentMessage().isEmpty());
  EXPECT_TRUE(window->run_button()->isEnabled());

  // Stop while an open waits lets the run go when it comes.
  window->stop_button()->click();
  relay.freeze(true);
  window->run_button()->click();
  EXPECT_EQ(window->busy(), busy);
  window->stop_button()->click();
  relay.freeze(false);
  ASSERT_TRUE(wait_for([&] { return window->busy().isEmpty(); }));
  EXPECT_FALSE(window->running());
  EXPECT_EQ(window->state_label()->text(), "Stopped");
}

TEST_F(RemoteScope, ARunLongerThanTheHistoryIsTakenUpNearItsNewestConversionWithNothingLost) {
  publisher_ = publish({"--continuous"});
  open_remote(servers_->urls());
  ASSERT_TRUE(wait_for([&] { return held() >= 3000; })) << window->state_label()->text();
  const uint64_t runFirst = window->capture()->history.first();

  // One second of history: the replay starts about a second before the
  // newest conversion, over two seconds past the run's first.
  window.reset();
  open_remote(servers_->urls(), {}, 1);
  ASSERT_TRUE(wait_for([&] { return window->running() && held() >= 200; })) << window->state_label()->text();
  const auto c = window->capture();
  {
    std::lock_guard lock(c->mutex);
    EXPECT_GT(c->history.first(), runFirst + 1500);
    expect_board_values(*c, false);
  }
  EXPECT_EQ(window->lost(), 0u);
  EXPECT_EQ(window->lost_label()->text(), "Lost: 0");
}

TEST_F(RemoteScope, ConversionsTheStreamNoLongerHoldsShowAsTransportLoss) {
  // A stream of 16 KiB keeps the last few thousand of 12000 conversions of
  // 4 bytes (AN1 and AN3).
  publisher_ = publish({"--samples", "12000", "--max-bytes", "16K"}, "10k");
  ASSERT_EQ(publisher_->wait(std::chrono::seconds(60)), 0) << publisher_->err();
  open_remote(servers_->urls());
  ASSERT_TRUE(wait_for([&] { return window->state_label()->text().endsWith(" ended"); }))
      << window->state_label()->text();

  const auto c = window->capture();
  ASSERT_TRUE(c);
  std::lock_guard lock(c->mutex);
  const History& h = c->history;
  const auto holes = h.holes(h.begin(), h.end());
  ASSERT_FALSE(holes.empty());
  uint64_t lost = 0;
  for (const auto& l : holes) {
    EXPECT_EQ(l.cause, acq::LossCause::Transport) << "hole at " << l.first;
    lost += l.count;
  }
  EXPECT_EQ(holes.front().first, h.first());
  EXPECT_EQ(h.end() - h.first(), 12000u);
  EXPECT_EQ(window->lost(), lost);
  EXPECT_EQ(window->lost_label()->text(), QStringLiteral("Lost: %1").arg(lost));
  EXPECT_TRUE(window->lost_label()->styleSheet().contains("color: rgb(220, 0, 0)"));
  // What the stream kept is the board's counter, to the end.
  const uint64_t from = holes.back().first + holes.back().count;
  for (uint64_t i = from; i < h.end(); ++i) {
    ASSERT_TRUE(h.stored(i)) << i;
    ASSERT_EQ(static_cast<uint16_t>(h.code(i, 0) - h.code(from, 0)), static_cast<uint16_t>(i - from)) << i;
  }
}

TEST_F(RemoteScope, TheChooserListsTheStreamsBoardsAndDevicePicksOne) {
  publisher_ = publish({"--continuous"}, "1k", {"--all"});
  open_remote(servers_->urls());
  ASSERT_TRUE(wait_for([&] { return window->boards()->count() == 2 && held() >= 500; }))
      << window->state_label()->text();
  EXPECT_EQ(window->boards()->itemText(0), kBoard);
  EXPECT_EQ(window->boards()->itemText(1), kOther);
  // Choosing the other board follows its run.
  const QString shown = window->boards()->currentText();
  const QString other = shown == kBoard ? kOther : kBoard;
  EXPECT_EQ(QString::fromStdString(window->capture()->serial), shown);
  // As a user's pick: the entry becomes current, then the list says so.
  window->boards()->setCurrentIndex(window->boards()->findText(other));
  emit window->boards()->activated(window->boards()->currentIndex());
  ASSERT_TRUE(wait_for([&] {
    const auto c = window->capture();  // none while the other board's run opens
    return c && c->serial == other.toStdString() && held() >= 500;
  }))
      << window->state_label()->text();
  EXPECT_TRUE(window->windowTitle().contains(other)) << window->windowTitle();
  {
    const auto c = window->capture();
    std::lock_guard lock(c->mutex);
    expect_board_values(*c);
  }

  // -d shows that board alone.
  window.reset();
  open_remote(servers_->urls(), QString(kOther).toLower());
  ASSERT_TRUE(wait_for([&] { return window->running(); })) << window->state_label()->text();
  EXPECT_EQ(window->boards()->count(), 1);
  EXPECT_EQ(window->boards()->currentText(), kOther);
  EXPECT_EQ(window->capture()->serial, kOther);
}

TEST_F(RemoteScope, AStreamWithoutRunsSaysSoAndItsFirstRunIsShownInChinese) {
  const auto chinese = install_translations(QLocale(QLocale::Chinese, QLocale::China));
  ASSERT_FALSE(chinese.empty());
  open_remote(servers_->urls());
  const QString empty = QStringLiteral("%1 上的流 KAVRIX 中尚无运行：第一个运行开始时即显示").arg(servers_->urls().c_str());
  ASSERT_TRUE(wait_for([&] { return window->state_label()->text() == empty; })) << window->state_label()->text();
  EXPECT_FALSE(window->running());

  publisher_ = publish({"--continuous"});
  ASSERT_TRUE(wait_for([&] { return window->running(); })) << window->state_label()->text();
  EXPECT_EQ(window->trace_on(1)->toolTip(), "远程板卡未发布此通道");
  EXPECT_TRUE(window->windowTitle().contains(QString::fromStdString(window->remote_run()) + "，来自 "))
      << window->windowTitle();
}

TEST(RemoteScopeUrl, AUrlWithUserInformationIsRefusedWithoutShowingThePassword) {
  const std::string bad = "nats://alice:s3cret@127.0.0.1:4222";
  StartOptions o;
  o.remote.emplace().urls = bad;
  ScopeWindow w(o);
  const QString state = w.state_label()->text();
  EXPECT_TRUE(state.contains("nats://127.0.0.1:4222 holds user information")) << state;
  EXPECT_FALSE(state.contains("s3cret")) << state;
  EXPECT_FALSE(w.running());
  EXPECT_FALSE(w.choice(kRate)->isEnabled());

  // The command line refuses it as a usage error, likewise.
  QProcess p;
  p.start(QStringLiteral(KAVRIX_SCOPE_PATH), {QStringLiteral("--from"), QString::fromStdString(bad)});
  ASSERT_TRUE(p.waitForFinished(30000));
  const QString err = QString::fromUtf8(p.readAllStandardError());
  EXPECT_EQ(p.exitCode(), 2) << err;
  EXPECT_TRUE(err.contains("nats://127.0.0.1:4222 holds user information")) << err;
  EXPECT_FALSE(err.contains("s3cret")) << err;
}

}  // namespace
}  // namespace kavrix::scope::test
