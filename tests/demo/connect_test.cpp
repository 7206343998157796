// Connecting, the panel refresh it runs, and disconnecting.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include "velmar_fixture.hpp"

namespace velmar::test {
namespace {

using ConnectTest = VelmarTest;
using kavrix::proto::kIoctlQuery;

// A refresh puts a serial number in the title, so the unchanged title shows that a failed open
// ends the attempt before the panel is filled.
TEST_F(ConnectTest, WithNoBoardShowsOpenFailureAndChangesNothing) {
  dlg->OnConnect();
  EXPECT_EQ(messages, QStringList{"打开设备失败!"});
  EXPECT_EQ(dlg->DeviceIndex(), KAVRIX_NO_DEVICE);
  EXPECT_EQ(dlg->windowTitle(), "Velmar");  // no refresh
  EXPECT_EQ(Button(IDC_CONNECT)->text(), "连接");
}

TEST_F(ConnectTest, OpensTheLowerSlotAndReopensItAfterADisconnect) {
  // Two boards are plugged in so that the choice between them shows: the second one's open counter
  // must stay 0 through both connects.
  Plug("KX3A0017");
  Plug("KX3A0042");
  Connect();
  EXPECT_EQ(dlg->windowTitle(), "KX3A0017");
  EXPECT_EQ(Button(IDC_CONNECT)->text(), "断开");
  EXPECT_TRUE(Stats("KX3A0017").open);
  EXPECT_EQ(Stats("KX3A0042").opens, 0u);

  Disconnect();
  EXPECT_EQ(dlg->windowTitle(), "Velmra--设备未连接");
  EXPECT_EQ(Button(IDC_CONNECT)->text(), "连接");

  Connect();
  EXPECT_EQ(dlg->windowTitle(), "KX3A0017");
  // The count reaches 2 because the reconnect opens the same board afresh; no handle is kept
  // across the disconnect.
  EXPECT_EQ(Stats("KX3A0017").opens, 2u);
  EXPECT_EQ(Stats("KX3A0042").opens, 0u);
  EXPECT_TRUE(messages.isEmpty()) << messages.join('|').toStdString();
}

TEST_F(ConnectTest, ShowsTheBoardsConfigurationDfuLevelAndSerial) {
  Plug("KX3A0017");
  ADCConfig c{};
  // 0x36 is 0x20 + 0x10 + 6: PeriodUnit is bit 5, VoltRange bit 4, and OSISelect sits in the low
  // bits.
  c.Option = 0x36;   // OSISelect 6, VoltRange 1, PeriodUnit 1
  // 0x1B is 0x10 + (2 << 2) + 3: CompareCond is bit 4, TriggerEdge bits 2 and 3, SampleMode bits 0
  // and 1.
  c.Trigger = 0x1B;  // SampleMode 3, TriggerEdge 2, CompareCond 1
  c.CompareChannel = 5;
  c.SamplePeriod = 10000;
  // Above 32767 on purpose: taken as a signed 16-bit number it would show as -25536.
  c.CompareLevel = 40000;
  c.SampleCount = 1000000;
  // None of the controls checked below shows this byte. It is nonzero so that a copy of the
  // configuration that dropped it would differ from c.
  c.Reserved12[2] = 0x5A;
  SetBoardConfig("KX3A0017", c);
  sim->setDfuPin("KX3A0017", 1);

  Connect();
  EXPECT_EQ(ConfigBytes(dlg->Config()), ConfigBytes(c));
  EXPECT_EQ(dlg->DfuLevel(), 1);
  EXPECT_EQ(dlg->windowTitle(), "KX3A0017");
  EXPECT_EQ(Button(IDC_CONNECT)->text(), "断开");
  EXPECT_EQ(Button(IDC_CONTINUOUS)->text(), "连续采样");
  EXPECT_TRUE(dlg->ControlAs<QCheckBox>(IDC_DFU_LEVEL)->isChecked());
  // The stored values are item positions counted from 0: channel 5 shows as AN6, and OSISelect 6
  // as the seventh item, 64.
  const std::pair<int, const char*> shown[] = {
      {IDC_PERIOD_UNIT, "ms"},      {IDC_SAMPLE_MODE, "电平触发+周期"}, {IDC_TRIGGER_EDGE, "两种都"},
      {IDC_VOLT_RANGE, "正负10V"},  {IDC_OSI_SELECT, "64"},            {IDC_COMPARE_CHANNEL, "AN6"},
      {IDC_COMPARE_COND, "小于等于"},
  };
  for (const auto& [id, text] : shown) EXPECT_EQ(Combo(id)->currentText(), text) << id;
  EXPECT_EQ(Edit(IDC_COMPARE_LEVEL)->text(), "40000");
  EXPECT_EQ(Edit(IDC_SAMPLE_COUNT)->text(), "1000000");
  EXPECT_EQ(Edit(IDC_SAMPLE_PERIOD)->text(), "10000");
  EXPECT_TRUE(messages.isEmpty());
}

TEST_F(ConnectTest, ValuesWithoutAnItemLeaveTheirBoxEmptyAndRunningShowsStop) {
  Plug("KX3A0017");
  ADCConfig c{};
  // The edge box has items for 0 to 2 and the channel box for 0 to 7, so 3 here and 8 below match
  // nothing. Their boxes must go to index -1 instead of showing some other item.
  c.Trigger = (3 << 2) | 1;  // TriggerEdge 3, SampleMode 1
  c.CompareChannel = 8;
  SetBoardConfig("KX3A0017", c);
  // Started before Connect because the dialog learns of the running state from the configuration
  // it reads while connecting.
  StartSamplingBehindTheDialog("KX3A0017");  // the board then reports Running
  Connect();
  EXPECT_EQ(Combo(IDC_TRIGGER_EDGE)->currentIndex(), -1);
  EXPECT_TRUE(Combo(IDC_TRIGGER_EDGE)->currentText().isEmpty());
  EXPECT_EQ(Combo(IDC_COMPARE_CHANNEL)->currentIndex(), -1);
  EXPECT_EQ(Combo(IDC_SAMPLE_MODE)->currentText(), "周期");
  EXPECT_EQ(Button(IDC_CONTINUOUS)->text(), "停止采样");
  // Connecting to a board that already samples changes the button's text but starts no timer; a
  // successful start press does that.
  EXPECT_FALSE(dlg->TimerRunning());

  const uint64_t before = Commands("KX3A0017");
  Button(IDC_CONTINUOUS)->click();  // takes the stop path
  // One more command and no other: the press must stop the board (0x21), not start it again
  // (0x20), although this dialog never started it.
  EXPECT_EQ(Commands("KX3A0017"), before + 1);
  EXPECT_EQ(LastCommand("KX3A0017"), CommandPacket(0x21));
  EXPECT_EQ(Button(IDC_CONTINUOUS)->text(), "连续采样");
}

TEST_F(ConnectTest, SampleCountAboveTheSignedRangeShowsUnsigned) {
  Plug("KX3A0017");
  ADCConfig c{};
  // The largest unsigned 32-bit value; formatted as a signed int it would read -1.
  c.SampleCount = 4294967295u;
  SetBoardConfig("KX3A0017", c);
  Connect();
  EXPECT_EQ(Edit(IDC_SAMPLE_COUNT)->text(), "4294967295");
}

TEST_F(ConnectTest, DisconnectKeepsThePanelAndClearsRunning) {
  Plug("KX3A0017");
  ADCConfig c{};
  c.Option = 0x10;
  c.Trigger = 0x01;
  c.SamplePeriod = 250;
  SetBoardConfig("KX3A0017", c);
  sim->setDfuPin("KX3A0017", 1);
  StartSamplingBehindTheDialog("KX3A0017");
  Connect();
  ASSERT_EQ(Button(IDC_CONTINUOUS)->text(), "停止采样");

  const uint64_t commandsBefore = Commands("KX3A0017");
  // OnConnect is a toggle: with a board open it disconnects. The command count was taken just
  // before, so a stop sent on the way out would show.
  dlg->OnConnect();
  EXPECT_EQ(Commands("KX3A0017"), commandsBefore);  // no stop command
  EXPECT_EQ(dlg->windowTitle(), "Velmra--设备未连接");
  EXPECT_EQ(Button(IDC_CONTINUOUS)->text(), "连续采样");
  // Running is cleared in the dialog's own copy only. The board was sent no stop, and the settings
  // around the flag stay as they were read.
  EXPECT_EQ(ADC_GET(&dlg->Config(), RUNNING), 0u);
  EXPECT_EQ(Combo(IDC_VOLT_RANGE)->currentText(), "正负10V");
  EXPECT_EQ(Edit(IDC_SAMPLE_PERIOD)->text(), "250");
  EXPECT_TRUE(dlg->ControlAs<QCheckBox>(IDC_DFU_LEVEL)->isChecked());
}

TEST_F(ConnectTest, ClosingTheDialogOrTickingTheCheckboxSendsNothing) {
  Plug("KX3A0017");
  Connect();
  const auto before = Stats("KX3A0017");
  dlg->ControlAs<QCheckBox>(IDC_DFU_LEVEL)->click();
  EXPECT_TRUE(dlg->ControlAs<QCheckBox>(IDC_DFU_LEVEL)->isChecked());
  dlg->show();
  dlg->close();
  // Destroying the dialog comes before the second snapshot, so the destructor is covered too: it
  // must neither close the board nor send it anything.
  dlg.reset();
  const auto after = Stats("KX3A0017");
  EXPECT_TRUE(after.open);  // the board is not closed
  // The sizes are compared first because the loop walks the old request codes only; a code used
  // for the first time after the snapshot would otherwise go unnoticed.
  ASSERT_EQ(after.requests.size(), before.requests.size());
  for (const auto& [code, req] : before.requests) EXPECT_EQ(after.requests.at(code).count, req.count) << code;
  EXPECT_EQ(after.writes.count, before.writes.count);
}

TEST_F(ConnectTest, ConnectOpensThenReadsConfigurationDfuLevelAndSerialInThatOrder) {
  Plug("KX3A0017");
  // The mark is taken just before connecting, so the list below holds the calls of this connect
  // and nothing earlier.
  const std::size_t mark = LogLineCount();
  Connect();
  EXPECT_EQ(ExportsCalledSince(mark), (std::vector<std::string>{"Kavrix_OpenDevice", "Kavrix_ADCGetConfig",
                                                                "Kavrix_DFUPinGet", "Kavrix_GetSerialNo"}));
  // The last of the two queries the board answered was the DFU pin's.
  EXPECT_EQ(Requests("KX3A0017", kIoctlQuery), 2u);
  const auto last = LastRequest("KX3A0017", kIoctlQuery);
  // The length is asserted before the two bytes are indexed, as a shorter request would be read
  // past its end.
  ASSERT_GE(last.size(), 2u);
  EXPECT_EQ(last[0], 0x86);
  EXPECT_EQ(last[1], 0x26);
}

TEST_F(ConnectTest, AFailedConfigurationQueryKeepsThePreviousCopyAndConnectsSilently) {
  Plug("KX3A0017");
  ADCConfig first{};
  first.Option = 0x10;  // 正负10V
  first.Trigger = 0x02; // IO触发+周期
  first.SamplePeriod = 250;
  first.SampleCount = 99;
  SetBoardConfig("KX3A0017", first);
  Connect();
  Disconnect();

  ADCConfig second{};
  second.SamplePeriod = 7;
  SetBoardConfig("KX3A0017", second);
  sim->setDfuPin("KX3A0017", 1);
  // Armed after the disconnect, so it hits the first query of the reconnect. That is the
  // configuration's, as the order test above shows.
  FailNext("KX3A0017", kIoctlQuery);  // the configuration query; the DFU pin query after it succeeds
  dlg->OnConnect();

  EXPECT_TRUE(messages.isEmpty()) << messages.join('|').toStdString();
  EXPECT_NE(dlg->DeviceIndex(), KAVRIX_NO_DEVICE);
  // The copy must equal first, not second: a period of 250 shows that the old values stayed, while
  // 7 would mean the board's new ones got in.
  EXPECT_EQ(ConfigBytes(dlg->Config()), ConfigBytes(first));
  EXPECT_EQ(Combo(IDC_VOLT_RANGE)->currentText(), "正负10V");
  EXPECT_EQ(Combo(IDC_SAMPLE_MODE)->currentText(), "IO触发+周期");
  EXPECT_EQ(Edit(IDC_SAMPLE_PERIOD)->text(), "250");
  EXPECT_EQ(Edit(IDC_SAMPLE_COUNT)->text(), "99");
  // The pin was set to 1 while disconnected, so this value proves that the refresh went on after
  // the failed query.
  EXPECT_EQ(dlg->DfuLevel(), 1);
  EXPECT_TRUE(dlg->ControlAs<QCheckBox>(IDC_DFU_LEVEL)->isChecked());
  EXPECT_EQ(dlg->windowTitle(), "KX3A0017");
  EXPECT_EQ(Button(IDC_CONNECT)->text(), "断开");
  EXPECT_TRUE(Stats("KX3A0017").open);
}

}  // namespace
}  // namespace velmar::test
