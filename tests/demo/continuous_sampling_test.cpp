// "连续采样": start and stop, and the timer's receive lines.
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <cstdio>
#include <ctime>

#include "velmar_fixture.hpp"

namespace velmar::test {
namespace {

using kavrix::proto::kIoctlCommand;
using kavrix::proto::kIoctlFifoInit;
constexpr const char* kBoard = "KX3A0017";

// Fixture for the sampling tests. They put a configuration on the simulated board, connect so that
// the dialog reads it, then press the button and call OnTimer by hand or let the dialog's timer
// run. The receive log is checked against the board's own counters.
class ContinuousTest : public VelmarTest {
 protected:
  // Periodic sampling every `periodUs` microseconds, `count` conversions (0: no end).
  void ConnectSampling(uint16_t periodUs, uint32_t count, const char* serial = kBoard) {
    // Zeroed first, so the fields not set here are 0; a PeriodUnit of 0 means microseconds.
    ADCConfig c{};
    ADC_SET(&c, SAMPLEMODE, 1);
    c.SamplePeriod = periodUs;
    c.SampleCount = count;
    // Must come before Connect, which copies the board's configuration into the dialog.
    SetBoardConfig(serial, c);
    Connect();
  }

  // The byte counts of the receive log's lines; fails on a line of another shape.
  std::vector<uint64_t> ReceivedCounts() const {
    // "[ \d]\d" accepts what "%2d" prints: two digits, or a space and one digit, as in " 9: 5: 7".
    static const QRegularExpression line(QStringLiteral("^[ \\d]\\d:[ \\d]\\d:[ \\d]\\d  收到(\\d+) bytes$"));
    std::vector<uint64_t> counts;
    for (const QString& text : ViewLines(IDC_RECEIVE_LOG)) {
      const auto m = line.match(text);
      // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
      // value. A line that does not match is reported and skipped.
      EXPECT_TRUE(m.hasMatch()) << text.toStdString();
      if (m.hasMatch()) counts.push_back(m.captured(1).toULongLong());
    }
    return counts;
  }

  // The receive line for `bytes` at the local time of the call.
  static std::string ReceiveLineNow(uint32_t bytes) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[200];
    // "%2d" pads with a space, not a zero, so 09:05:07 is written " 9: 5: 7".
    std::snprintf(text, sizeof text, "%2d:%2d:%2d  收到%u bytes\n", local.tm_hour, local.tm_min, local.tm_sec, bytes);
    return text;
  }

  // Waits, without letting the dialog's timer run, until the board has
  // stored `conversions` conversions.
  void WaitForConversions(const char* serial, uint64_t conversions) {
    // The last argument keeps the dialog's timer from running during the wait; a tick would read
    // data out of the board before the test calls OnTimer itself.
    ASSERT_TRUE(WaitFor([&] { return Stats(serial).conversions >= conversions; }, 10s, false))
        << Stats(serial).conversions;
  }
};

TEST_F(ContinuousTest, StartSendsInitAndStartAndATickReportsWhatTheBoardDelivered) {
  Plug(kBoard);
  // 1000 conversions at 100 us take about 0.1 s, and at 16 bytes each they make the 16000 bytes
  // expected below.
  ConnectSampling(100, 1000);
  const std::size_t mark = LogLineCount();
  Button(IDC_CONTINUOUS)->click();
  EXPECT_TRUE(messages.isEmpty()) << messages.join('|').toStdString();
  // The FIFO is initialised before the start command; the other way round, the first conversions
  // could be thrown away with the old contents.
  EXPECT_EQ(ExportsCalledSince(mark), (std::vector<std::string>{"Kavrix_InitFIFO", "Kavrix_ADCStart"}));
  EXPECT_EQ(Requests(kBoard, kIoctlFifoInit), 1u);
  EXPECT_EQ(LastCommand(kBoard), CommandPacket(0x20));
  EXPECT_EQ(Button(IDC_CONTINUOUS)->text(), "停止采样");
  EXPECT_TRUE(dlg->TimerRunning());
  EXPECT_EQ(dlg->TimerIntervalMs(), 500);
  EXPECT_EQ(ADC_GET(&dlg->Config(), RUNNING), 1u);

  // All 1000 conversions must be in the FIFO before the tick, or one read would report fewer than
  // 16000 bytes.
  WaitForConversions(kBoard, 1000);
  // The expected line is built before and after the tick because the clock may pass to the next
  // second in between; either one may match.
  const std::string before = ReceiveLineNow(16000);
  dlg->OnTimer();
  const std::string after = ReceiveLineNow(16000);
  const QStringList lines = ViewLines(IDC_RECEIVE_LOG);
  ASSERT_EQ(lines.size(), 1);
  const std::string line = lines[0].toStdString() + "\n";
  EXPECT_TRUE(line == before || line == after) << line << " is neither " << before << " nor " << after;
  dlg->OnTimer();  // nothing left: no line
  EXPECT_EQ(ViewLines(IDC_RECEIVE_LOG).size(), 1);

  // The board has already finished its 1000 conversions, yet the dialog's Running flag is still 1,
  // so the press takes the stop path and sends 0x21.
  Button(IDC_CONTINUOUS)->click();
  EXPECT_EQ(LastCommand(kBoard), CommandPacket(0x21));
  EXPECT_EQ(Button(IDC_CONTINUOUS)->text(), "连续采样");
  EXPECT_FALSE(dlg->TimerRunning());
  EXPECT_EQ(ADC_GET(&dlg->Config(), RUNNING), 0u);
}

TEST_F(ContinuousTest, TimerLinesAddUpToTheBytesTheBoardDelivered) {
  Plug(kBoard);
  ConnectSampling(1000, 0);  // 1000 conversions a second, no end
  Button(IDC_CONTINUOUS)->click();
  // Here the dialog's own timer does the reading. At 1000 conversions a second, a 500 ms tick
  // brings about 500 x 16 = 8000 bytes.
  ASSERT_TRUE(WaitFor([&] { return ViewLines(IDC_RECEIVE_LOG).size() >= 2; }, 15s));
  Button(IDC_CONTINUOUS)->click();  // stop
  ASSERT_FALSE(dlg->TimerRunning());
  // The last read has to wait until the board is idle, or conversions made after it would be
  // missing from the total.
  ASSERT_TRUE(WaitFor([&] { return !Stats(kBoard).sampling; }));
  dlg->OnTimer();  // drain the rest

  uint64_t total = 0;
  for (uint64_t n : ReceivedCounts()) {
    EXPECT_GT(n, 0u);
    EXPECT_LE(n, 320000u);
    total += n;
  }
  const auto stats = Stats(kBoard);
  // Holds only if no byte is lost or reported twice; the two checks below add that nothing
  // overflowed and nothing is left in the FIFO.
  EXPECT_EQ(total, stats.conversions * 16);
  EXPECT_EQ(stats.overflowBytes, 0u);
  EXPECT_EQ(stats.fifoLevel, 0u);
}

TEST_F(ContinuousTest, RefusedStartShowsFailureAndStartsNoTimer) {
  Plug(kBoard);
  ConnectSampling(100, 10);
  // Armed after connecting, so it hits the start command. The FIFO initialisation uses another
  // request code and still succeeds.
  FailNext(kBoard, kavrix::proto::kIoctlCommand);
  Button(IDC_CONTINUOUS)->click();
  EXPECT_EQ(messages, QStringList{"采样启动失败!"});
  EXPECT_EQ(Requests(kBoard, kIoctlFifoInit), 1u);  // the FIFO is initialised first all the same
  EXPECT_FALSE(dlg->TimerRunning());
  EXPECT_EQ(ADC_GET(&dlg->Config(), RUNNING), 0u);
  EXPECT_EQ(Button(IDC_CONTINUOUS)->text(), "连续采样");
}

TEST_F(ContinuousTest, WithoutABoardStartFails) {
  Button(IDC_CONTINUOUS)->click();
  EXPECT_EQ(messages, QStringList{"采样启动失败!"});
  EXPECT_FALSE(dlg->TimerRunning());
  // A tick with no board must add no line, not even one of 0 bytes.
  dlg->OnTimer();
  EXPECT_TRUE(View(IDC_RECEIVE_LOG)->toPlainText().isEmpty());
}

TEST_F(ContinuousTest, RefusedStopKeepsSamplingWithoutAMessage) {
  Plug(kBoard);
  ConnectSampling(1000, 0);
  Button(IDC_CONTINUOUS)->click();
  ASSERT_TRUE(dlg->TimerRunning());
  FailNext(kBoard, kavrix::proto::kIoctlCommand);
  Button(IDC_CONTINUOUS)->click();
  EXPECT_TRUE(messages.isEmpty());
  EXPECT_EQ(Button(IDC_CONTINUOUS)->text(), "停止采样");
  EXPECT_TRUE(dlg->TimerRunning());
  // Running stays 1 after the refusal, and that is what sends the next press down the stop path
  // again instead of starting a second run.
  EXPECT_EQ(ADC_GET(&dlg->Config(), RUNNING), 1u);

  Button(IDC_CONTINUOUS)->click();  // pressed again, the stop goes through
  EXPECT_EQ(LastCommand(kBoard), CommandPacket(0x21));
  EXPECT_FALSE(dlg->TimerRunning());
  EXPECT_FALSE(Stats(kBoard).sampling);
}

TEST_F(ContinuousTest, DisconnectLeavesTheTimerRunningAndAReconnectDrainsTheBoard) {
  Plug(kBoard);
  ConnectSampling(1000, 0);
  Button(IDC_CONTINUOUS)->click();
  Disconnect();  // while sampling
  EXPECT_EQ(Button(IDC_CONTINUOUS)->text(), "连续采样");
  EXPECT_TRUE(dlg->TimerRunning());
  // Ticks before the disconnect may have left lines; clearing them means that any text found below
  // comes from the refused read.
  dlg->OnClear();
  dlg->OnTimer();  // the read is refused while unconnected
  EXPECT_TRUE(View(IDC_RECEIVE_LOG)->toPlainText().isEmpty());

  Connect();
  // The dialog's timer is still active, so it is held off while the FIFO fills. The single line
  // expected below then comes from the explicit OnTimer call.
  ASSERT_TRUE(WaitFor([&] { return Stats(kBoard).fifoLevel > 0; }, 10s, false));
  dlg->OnTimer();
  const auto counts = ReceivedCounts();
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_GT(counts[0], 0u);
  EXPECT_EQ(Button(IDC_CONTINUOUS)->text(), "停止采样");  // the board still samples and reports Running
}

TEST_F(ContinuousTest, SetDuringSamplingClearsRunningAndTheNextPressStartsAgain) {
  Plug(kBoard);
  ConnectSampling(1000, 0);
  Button(IDC_CONTINUOUS)->click();
  Button(IDC_SET)->click();
  ASSERT_EQ(messages, QStringList{"设置参数成功!"});
  // 0x01 is SampleMode 1 with the other trigger fields 0. The Running flag in the dialog's copy
  // must not travel to the board with the settings.
  EXPECT_EQ(LastCommand(kBoard)[9], 0x01);  // trigger byte sent without Running
  EXPECT_EQ(ADC_GET(&dlg->Config(), RUNNING), 0u);
  EXPECT_EQ(Button(IDC_CONTINUOUS)->text(), "停止采样");  // until the next refresh
  EXPECT_TRUE(dlg->TimerRunning());

  // The press follows the cleared Running flag, not the button's text: although it reads "停止采样",
  // the FIFO is initialised a second time and 0x20 is sent.
  Button(IDC_CONTINUOUS)->click();
  EXPECT_EQ(Requests(kBoard, kIoctlFifoInit), 2u);
  EXPECT_EQ(LastCommand(kBoard), CommandPacket(0x20));
  EXPECT_EQ(Button(IDC_CONTINUOUS)->text(), "停止采样");
  EXPECT_TRUE(dlg->TimerRunning());
}

TEST_F(ContinuousTest, ClearWhileSamplingEmptiesTheLogAndLinesGoOn) {
  Plug(kBoard);
  ConnectSampling(1000, 0);
  Button(IDC_CONTINUOUS)->click();
  ASSERT_TRUE(WaitFor([&] { return !ViewLines(IDC_RECEIVE_LOG).isEmpty(); }, 15s));
  Button(IDOK)->click();
  EXPECT_TRUE(View(IDC_RECEIVE_LOG)->toPlainText().isEmpty());
  ASSERT_TRUE(WaitFor([&] { return !ViewLines(IDC_RECEIVE_LOG).isEmpty(); }, 15s));
  // The log was empty after the clear, so a single line shows that the earlier ones did not come
  // back.
  EXPECT_EQ(ReceivedCounts().size(), 1u);
}

}  // namespace
}  // namespace velmar::test
