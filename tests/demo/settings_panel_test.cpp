// Set: the record built from the panel, as the board receives it.
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "velmar_fixture.hpp"

namespace velmar::test {
namespace {

constexpr const char* kBoard = "KX3A0017";

class SetTest : public VelmarTest {
 protected:
  // A board whose record has every reserved byte and bit set, so that a
  // lost one shows in the packet.
  void SetUp() override {
    VelmarTest::SetUp();
    Plug(kBoard);
    board.Option = 0xC8 | 0x01;  // reserved bits 3, 6, 7; OSISelect 1
    board.Trigger = 0x60 | 0x05; // reserved bits 5, 6; SampleMode 1, TriggerEdge 1
    board.Reserved2[0] = 0xAA;
    board.Reserved2[1] = 0xBB;
    board.CompareChannel = 2;
    board.Reserved5[0] = 1;
    board.Reserved5[1] = 2;
    board.Reserved5[2] = 3;
    board.SamplePeriod = 500;
    board.CompareLevel = 1234;
    board.Reserved12[0] = 9;
    board.Reserved12[3] = 6;
    board.SampleCount = 77;
    // The record goes to the board before Connect, because the dialog takes its copy while
    // connecting and the tests compare against that copy.
    SetBoardConfig(kBoard, board);
    Connect();
  }

  void Fill(int id, const char* text) { Edit(id)->setText(QString::fromUtf8(text)); }
  void Choose(int id, const char* item) {
    // findText gives -1 for an absent item. ASSERT_GE then leaves only this helper, so the calling
    // test runs on with a recorded failure.
    const int i = Combo(id)->findText(QString::fromUtf8(item));
    ASSERT_GE(i, 0) << item;
    Combo(id)->setCurrentIndex(i);
  }

  ADCConfig board{};
};

// Each row picks an item in all seven boxes and lists the three bytes that must come out. In the
// first row SampleMode 3, TriggerEdge 2 in bits 2-3 and CompareCond 1 in bit 4 give 3 | 8 | 16 =
// 0x1B. The option byte carries the reserved 0xC8 through, while trigger bits 5 and 6 go out as 0.
TEST_F(SetTest, BuildsOptionAndTriggerBytesAndKeepsReservedOnes) {
  struct Case {
    const char *unit, *range, *osi, *mode, *edge, *cond, *channel;
    uint8_t option, trigger, channelByte;
  };
  const Case cases[] = {
      {"ms", "正负10V", "64", "电平触发+周期", "两种都", "小于等于", "AN8", 0xC8 | 0x20 | 0x10 | 6, 0x1B, 7},
      {"us", "正负5V", "No", "IO触发", "下降沿", "大于等于", "AN1", 0xC8, 0x00, 0},
      {"ms", "正负5V", "invalid", "IO触发+周期", "上升沿", "大于等于", "AN4", 0xC8 | 0x20 | 7, 0x06, 3},
      {"us", "正负10V", "8", "周期", "两种都", "小于等于", "AN2", 0xC8 | 0x10 | 3, 0x19, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.unit) + " " + c.range + " " + c.osi + " " + c.mode);
    messages.clear();
    Choose(IDC_PERIOD_UNIT, c.unit);
    Choose(IDC_VOLT_RANGE, c.range);
    Choose(IDC_OSI_SELECT, c.osi);
    Choose(IDC_SAMPLE_MODE, c.mode);
    Choose(IDC_TRIGGER_EDGE, c.edge);
    Choose(IDC_COMPARE_COND, c.cond);
    Choose(IDC_COMPARE_CHANNEL, c.channel);
    Fill(IDC_COMPARE_LEVEL, "65535");
    Fill(IDC_SAMPLE_COUNT, "1000000");
    Fill(IDC_SAMPLE_PERIOD, "10000");
    Button(IDC_SET)->click();

    // Starts from the record of SetUp, not from the previous row: the six fields overwritten below
    // are all that the panel changes, so the reserved bytes must still match.
    ADCConfig expected = board;
    expected.Option = c.option;
    expected.Trigger = c.trigger;
    expected.CompareChannel = c.channelByte;
    expected.CompareLevel = 65535;
    expected.SampleCount = 1000000;
    expected.SamplePeriod = 10000;
    EXPECT_EQ(messages, QStringList{"设置参数成功!"});
    EXPECT_EQ(LastCommand(kBoard), CommandPacket(0x12, ConfigBytes(expected)));
    EXPECT_EQ(ConfigBytes(dlg->Config()), ConfigBytes(expected));
    EXPECT_EQ(ConfigBytes(ConfigFrom(Stats(kBoard).config)), ConfigBytes(expected));
  }
}

TEST_F(SetTest, EmptyEditBoxesAreSentAsZero) {
  for (int id : {IDC_COMPARE_LEVEL, IDC_SAMPLE_COUNT, IDC_SAMPLE_PERIOD}) Fill(id, "");
  Button(IDC_SET)->click();
  ASSERT_EQ(messages, QStringList{"设置参数成功!"});
  EXPECT_EQ(dlg->Config().CompareLevel, 0);
  EXPECT_EQ(dlg->Config().SampleCount, 0u);
  EXPECT_EQ(dlg->Config().SamplePeriod, 0);
  EXPECT_EQ(LastCommand(kBoard), CommandPacket(0x12, ConfigBytes(dlg->Config())));
}

TEST_F(SetTest, BoxesWithoutSelectionLeaveTheirFieldsAsTheCopyHasThem) {
  // Index -1 means no selection. The edit boxes still hold the numbers shown on connecting, so
  // level, count and period go out unchanged.
  for (int id : {IDC_PERIOD_UNIT, IDC_SAMPLE_MODE, IDC_TRIGGER_EDGE, IDC_VOLT_RANGE, IDC_OSI_SELECT,
                 IDC_COMPARE_CHANNEL, IDC_COMPARE_COND})
    Combo(id)->setCurrentIndex(-1);
  Button(IDC_SET)->click();
  ADCConfig expected = board;
  expected.Trigger = board.Trigger & 0x1F;  // reserved trigger bits and Running go out as 0
  EXPECT_EQ(messages, QStringList{"设置参数成功!"});
  EXPECT_EQ(LastCommand(kBoard), CommandPacket(0x12, ConfigBytes(expected)));
}

TEST_F(SetTest, TextTypedOverAChosenItemReadsAsNoSelection) {
  // The copy has the unit bit 0x20 clear and "ms" would set it, so a box that still counted as
  // chosen after the typing would show in the option byte.
  Choose(IDC_PERIOD_UNIT, "ms");
  QLineEdit* field = Combo(IDC_PERIOD_UNIT)->lineEdit();
  field->setFocus();
  // Selecting the text first makes the keys replace "ms" rather than add to it.
  field->selectAll();
  QTest::keyClicks(field, "abc");
  ASSERT_EQ(Combo(IDC_PERIOD_UNIT)->currentText(), "abc");
  Button(IDC_SET)->click();
  ASSERT_EQ(messages, QStringList{"设置参数成功!"});
  const uint8_t option = LastCommand(kBoard)[8];  // the record's first byte follows the packet's header
  EXPECT_EQ(option & 0x20, 0) << "the copy's unit is us";
  EXPECT_EQ(option, board.Option);
}

TEST_F(SetTest, ABoardValueWithoutAnItemSurvivesASet) {
  ADCConfig odd = board;
  // 12 | 16 | 2 = 0x1E. No item stands for edge 3 or channel 200, so both boxes must come up
  // without a selection.
  odd.Trigger = (3 << 2) | 0x10 | 2;  // TriggerEdge 3, CompareCond 1, SampleMode 2
  odd.CompareChannel = 200;
  SetBoardConfig(kBoard, odd);
  // Reconnecting makes the dialog read the changed record; until then its copy is the one from
  // SetUp.
  Disconnect();
  Connect();
  ASSERT_EQ(Combo(IDC_TRIGGER_EDGE)->currentIndex(), -1);
  ASSERT_EQ(Combo(IDC_COMPARE_CHANNEL)->currentIndex(), -1);
  Choose(IDC_SAMPLE_MODE, "周期");
  Button(IDC_SET)->click();
  ADCConfig expected = odd;
  // Only SampleMode moves, from 2 to 1, giving 0x1D; edge 3 stays although its box shows nothing.
  expected.Trigger = (3 << 2) | 0x10 | 1;
  EXPECT_EQ(LastCommand(kBoard), CommandPacket(0x12, ConfigBytes(expected)));
}

TEST_F(SetTest, NumbersOutsideTheirFieldAreRefusedAndNothingIsSent) {
  struct Case {
    int id;
    const char* text;
    const char* message;
  };
  // Most values sit just past a limit, where cutting would hide the error: in 16 bits 65536 would
  // become 0 and 70000 would become 4464. The longest count does not fit 64 bits either.
  const Case cases[] = {
      {IDC_SAMPLE_PERIOD, "70000", "采样周期超出范围(0-65535)!"},
      {IDC_SAMPLE_PERIOD, "65536", "采样周期超出范围(0-65535)!"},
      {IDC_COMPARE_LEVEL, "65536", "比较电平超出范围(0-65535)!"},
      {IDC_SAMPLE_COUNT, "4294967296", "采样次数超出范围(0-4294967295)!"},
      {IDC_SAMPLE_COUNT, "3000000000000000000000000", "采样次数超出范围(0-4294967295)!"},
      {IDC_SAMPLE_COUNT, "-1", "采样次数超出范围(0-4294967295)!"},
  };
  const uint64_t sent = Commands(kBoard);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // All three boxes get a valid 1 before the tested one is overwritten, so a refusal can only
    // come from that one.
    Fill(IDC_COMPARE_LEVEL, "1");
    Fill(IDC_SAMPLE_COUNT, "1");
    Fill(IDC_SAMPLE_PERIOD, "1");
    Fill(c.id, c.text);
    messages.clear();
    Button(IDC_SET)->click();
    EXPECT_EQ(messages, QStringList{QString::fromUtf8(c.message)});
    EXPECT_EQ(Commands(kBoard), sent);
    // The copy must keep 1234, 77 and 500: the valid 1 in the other boxes may not be taken over
    // either.
    EXPECT_EQ(ConfigBytes(dlg->Config()), ConfigBytes(board));
    EXPECT_EQ(Edit(c.id)->text(), QString::fromUtf8(c.text));  // the box keeps what was entered
  }
}

TEST_F(SetTest, FieldMaximaAreAcceptedAndShownUnsigned) {
  Fill(IDC_COMPARE_LEVEL, "65535");
  Fill(IDC_SAMPLE_COUNT, "4294967295");
  Fill(IDC_SAMPLE_PERIOD, "65535");
  Button(IDC_SET)->click();
  ASSERT_EQ(messages, QStringList{"设置参数成功!"});
  EXPECT_EQ(Stats(kBoard).config[16], 0xFF);
  EXPECT_EQ(ConfigFrom(Stats(kBoard).config).SampleCount, 4294967295u);
  EXPECT_EQ(ConfigFrom(Stats(kBoard).config).SamplePeriod, 65535);
  // Rewrites the boxes from the stored values; read as signed, both maxima would show as -1.
  dlg->RefreshPanel();
  EXPECT_EQ(Edit(IDC_SAMPLE_COUNT)->text(), "4294967295");
  EXPECT_EQ(Edit(IDC_SAMPLE_PERIOD)->text(), "65535");
}

TEST_F(SetTest, RefusedByTheBoardKeepsTheCopy) {
  // The fault hits the next command packet, so it is armed after connecting, just ahead of the
  // click.
  FailNext(kBoard, kavrix::proto::kIoctlCommand);
  Choose(IDC_VOLT_RANGE, "正负5V");
  // Period 1 against the copy's 500 is the difference that would show if the copy changed in spite
  // of the failure.
  Fill(IDC_SAMPLE_PERIOD, "1");
  Button(IDC_SET)->click();
  EXPECT_EQ(messages, QStringList{"设置参数失败!"});
  EXPECT_EQ(ConfigBytes(dlg->Config()), ConfigBytes(board));
}

TEST_F(SetTest, WithoutABoardFailsAndSendsNothing) {
  Disconnect();
  const uint64_t sent = Commands(kBoard);
  messages.clear();
  Button(IDC_SET)->click();
  EXPECT_EQ(messages, QStringList{"设置参数失败!"});
  EXPECT_EQ(Commands(kBoard), sent);
}

}  // namespace
}  // namespace velmar::test
