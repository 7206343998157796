// "采样一次": the numbered line of volts in the sample view.
#include <QComboBox>
#include <QPlainTextEdit>
#include <QPushButton>

#include "velmar_fixture.hpp"

namespace velmar::test {
namespace {

constexpr const char* kBoard = "KX3A0017";

class SingleShotTest : public VelmarTest {
 protected:
  void SetCodes(const std::array<uint16_t, 8>& codes) {
    for (int ch = 1; ch <= 8; ++ch) sim->setCode(kBoard, ch, codes[ch - 1]);
  }
  // The zeroed record differs between calls only in the range bit. It must be on the board before
  // Connect, when the dialog takes its copy.
  void ConnectWithRange(unsigned voltRange) {
    ADCConfig c{};
    ADC_SET(&c, VOLTRANGE, voltRange);
    SetBoardConfig(kBoard, c);
    Connect();
  }
};

// Codes are read as signed 16-bit values and scaled by range / 32768: at 5 V, 0x7FFF gives 32767 *
// 5 / 32768 = 4.999847, 0x8000 gives exactly -5 and 0xFFFE gives -2 * 5 / 32768 = -0.000305. Range
// 1 means 10 V and doubles the results.
TEST_F(SingleShotTest, ConvertsCodesToVoltsWithTheExactTwosComplementValue) {
  Plug(kBoard);
  const std::array<uint16_t, 8> codes = {0x0000, 0x0001, 0x4000, 0x7FFF, 0x8000, 0xC000, 0xFFFE, 0xFFFF};
  SetCodes(codes);
  struct Case {
    unsigned voltRange;
    const char* line;
  };
  const Case cases[] = {
      {0, "00000000     0.000000     0.000153     2.500000     4.999847    -5.000000    -2.500000    "
          "-0.000305    -0.000153    "},
      {1, "00000000     0.000000     0.000305     5.000000     9.999695    -10.000000    -5.000000    "
          "-0.000610    -0.000305    "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.voltRange);
    // OnConnect closes a connection that is open, so the second row has to disconnect before it
    // can connect with its own range.
    if (dlg->DeviceIndex() != KAVRIX_NO_DEVICE) Disconnect();
    ConnectWithRange(c.voltRange);
    // Restarts the numbering, which is why both expected lines begin with 00000000.
    dlg->OnClear();
    Button(IDC_SAMPLE_ONCE)->click();
    EXPECT_EQ(View(IDC_SAMPLE_VIEW)->toPlainText(), QString::fromUtf8(c.line) + "\n");
  }
  EXPECT_TRUE(messages.isEmpty()) << messages.join('|').toStdString();
  const auto query = LastRequest(kBoard, kavrix::proto::kIoctlQuery);
  ASSERT_GE(query.size(), 2u);
  EXPECT_EQ(query[0], 0x86);
  EXPECT_EQ(query[1], 0x10);
}

TEST_F(SingleShotTest, AllZeroCodesAtFiveVoltsShowZeroVolts) {
  Plug(kBoard);
  SetCodes({});
  ConnectWithRange(0);
  dlg->OnSampleOnce();
  // Eight digits and four spaces, then one equal field per channel. The leading blank is where a
  // minus sign would stand, so -0.000000 would fail.
  QString expected = "00000000    ";
  for (int i = 0; i < 8; ++i) expected += " 0.000000    ";
  expected += "\n";
  EXPECT_EQ(View(IDC_SAMPLE_VIEW)->toPlainText(), expected);
}

TEST_F(SingleShotTest, LinesAreNumberedFailuresLeaveTheCounterAndClearRestarts) {
  Plug(kBoard);
  SetCodes({0x1000, 0, 0, 0, 0, 0, 0, 0});
  ConnectWithRange(0);
  for (int i = 0; i < 3; ++i) dlg->OnSampleOnce();
  // Only the fourth read fails. The counter stays at 3, the number of the next line, so the fifth
  // read is printed as 00000003 with no gap.
  FailNext(kBoard, kavrix::proto::kIoctlQuery);
  dlg->OnSampleOnce();
  EXPECT_EQ(messages, QStringList{"采样读数据失败!"});
  EXPECT_EQ(dlg->LineCounter(), 3u);
  dlg->OnSampleOnce();

  QStringList numbers;
  for (const QString& line : ViewLines(IDC_SAMPLE_VIEW)) numbers << line.left(12);
  EXPECT_EQ(numbers, QStringList({"00000000    ", "00000001    ", "00000002    ", "00000003    "}));
  // 0x1000 is 4096, and 4096 * 5 / 32768 = 0.625.
  EXPECT_TRUE(ViewLines(IDC_SAMPLE_VIEW).back().startsWith("00000003     0.625000    "));

  View(IDC_RECEIVE_LOG)->setPlainText("x");
  Button(IDOK)->click();  // 清除
  EXPECT_TRUE(View(IDC_SAMPLE_VIEW)->toPlainText().isEmpty());
  EXPECT_TRUE(View(IDC_RECEIVE_LOG)->toPlainText().isEmpty());
  EXPECT_EQ(dlg->DeviceIndex(), 0);  // Clear leaves the connection
  dlg->OnSampleOnce();
  EXPECT_TRUE(View(IDC_SAMPLE_VIEW)->toPlainText().startsWith("00000000    "));
}

TEST_F(SingleShotTest, TheRangeFollowsTheCopyNotThePanel) {
  Plug(kBoard);
  SetCodes({0x7FFF, 0, 0, 0, 0, 0, 0, 0});
  ConnectWithRange(0);
  // This changes the box but not the copy; scaled by the panel's range, the code would read
  // 9.999695.
  Combo(IDC_VOLT_RANGE)->setCurrentIndex(1);  // "正负10V", not set
  dlg->OnSampleOnce();
  EXPECT_TRUE(View(IDC_SAMPLE_VIEW)->toPlainText().startsWith("00000000     4.999847    "));
}

TEST_F(SingleShotTest, WithoutABoardTheReadFails) {
  dlg->OnSampleOnce();
  EXPECT_EQ(messages, QStringList{"采样读数据失败!"});
  EXPECT_TRUE(View(IDC_SAMPLE_VIEW)->toPlainText().isEmpty());
  EXPECT_EQ(dlg->LineCounter(), 0u);
}

}  // namespace
}  // namespace velmar::test
