// The main dialog's frame: layout from its template, initial state, keys,
// the system menu with the About box, and the message box itself.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "about_dlg.hpp"
#include "velmar_fixture.hpp"
#include "velmar_templates.hpp"

namespace velmar::test {
namespace {

using FrameTest = VelmarTest;

// Runs `inspect` on the modal window that `open` shows, from inside its loop.
void WithModal(const std::function<void()>& open, const std::function<void(QWidget&)>& inspect) {
  bool seen = false;
  QTimer poll;
  poll.setInterval(10);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible() || seen) return;
    seen = true;
    inspect(*modal);
  });
  poll.start();
  QTimer::singleShot(10000, [&] {  // never hang: close whatever is open
    if (QWidget* modal = QApplication::activeModalWidget(); modal != nullptr && !seen) modal->close();
  });
  open();
  EXPECT_TRUE(seen) << "no modal window appeared";
}

TEST_F(FrameTest, ControlsSitWhereTheTemplatePutsThemAndStayOnResize) {
  const DialogSpec& spec = MainDialogTemplate();
  const BaseUnits units = dlg->DialogBaseUnits();
  EXPECT_EQ(units, BaseUnitsOf(dlg->font()));
  EXPECT_EQ(dlg->font().pointSize(), 9);
  EXPECT_GT(units.x, 0);
  EXPECT_GT(units.y, 0);
  EXPECT_EQ(dlg->size(), QSize(MulDiv(554, units.x, 4), MulDiv(248, units.y, 8)));

  const auto& controls = dlg->ControlsInOrder();
  ASSERT_EQ(controls.size(), spec.controls.size());
  auto checkPlaces = [&] {
    for (std::size_t i = 0; i < controls.size(); ++i) {
      const ControlSpec& c = spec.controls[i];
      const QRect expected = DluToPixels(c.place, units);
      const QRect actual = controls[i]->geometry();
      EXPECT_EQ(actual.topLeft(), expected.topLeft()) << "control " << c.order;
      EXPECT_EQ(actual.width(), expected.width()) << "control " << c.order;
      if (c.kind != ControlKind::ComboBox) {
        EXPECT_EQ(actual.height(), expected.height()) << "control " << c.order;
      }
      if (c.id > 0) {
        EXPECT_EQ(dlg->Control(c.id), controls[i]);
      }
    }
  };
  checkPlaces();
  dlg->show();
  dlg->resize(dlg->width() + 300, dlg->height() + 200);
  QCoreApplication::processEvents();
  checkPlaces();
  dlg->resize(dlg->width() / 2, dlg->height() / 2);
  QCoreApplication::processEvents();
  checkPlaces();
}

TEST_F(FrameTest, StartsUnconnectedWithTemplateTextsAndEmptyPanel) {
  EXPECT_EQ(dlg->windowTitle(), "Velmar");
  EXPECT_EQ(Button(IDC_CONNECT)->text(), "连接");
  EXPECT_EQ(Button(IDC_CONTINUOUS)->text(), "连续采样");
  EXPECT_EQ(Button(IDOK)->text(), "清除");
  EXPECT_TRUE(Button(IDOK)->isDefault());
  EXPECT_EQ(Button(IDCANCEL)->text(), "退出");
  EXPECT_EQ(dlg->DeviceIndex(), KAVRIX_NO_DEVICE);
  EXPECT_EQ(dlg->LineCounter(), 0u);
  EXPECT_FALSE(dlg->ControlAs<QCheckBox>(IDC_DFU_LEVEL)->isChecked());
  EXPECT_EQ(dlg->ControlAs<QCheckBox>(IDC_DFU_LEVEL)->text(), "DFU电平");
  for (int id : {IDC_COMPARE_LEVEL, IDC_SAMPLE_COUNT, IDC_SAMPLE_PERIOD}) EXPECT_TRUE(Edit(id)->text().isEmpty()) << id;

  const std::pair<int, QStringList> boxes[] = {
      {IDC_PERIOD_UNIT, {"us", "ms"}},
      {IDC_SAMPLE_MODE, {"IO触发", "周期", "IO触发+周期", "电平触发+周期"}},
      {IDC_TRIGGER_EDGE, {"下降沿", "上升沿", "两种都"}},
      {IDC_VOLT_RANGE, {"正负5V", "正负10V"}},
      {IDC_OSI_SELECT, {"No", "2", "4", "8", "16", "32", "64", "invalid"}},
      {IDC_COMPARE_CHANNEL, {"AN1", "AN2", "AN3", "AN4", "AN5", "AN6", "AN7", "AN8"}},
      {IDC_COMPARE_COND, {"大于等于", "小于等于"}},
  };
  for (const auto& [id, items] : boxes) {
    QComboBox* box = Combo(id);
    ASSERT_NE(box, nullptr) << id;
    EXPECT_TRUE(box->isEditable()) << id;
    EXPECT_EQ(box->currentIndex(), -1) << id;
    QStringList actual;
    for (int i = 0; i < box->count(); ++i) actual << box->itemText(i);
    EXPECT_EQ(actual, items) << id;
  }

  QStringList labels;
  for (QWidget* w : dlg->ControlsInOrder())
    if (auto* l = qobject_cast<QLabel*>(w)) labels << l->text();
  EXPECT_EQ(labels, QStringList({"比较通道", "采样次数", "采样周期", "单位", "采样模式", "IO触发类型", "电压范围",
                                 "OSI选择", "比较电平", "比较条件"}));
}

TEST_F(FrameTest, TabVisitsTheControlsInTemplateOrderFromTheClearButton) {
  dlg->show();
  dlg->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
  const int expected[] = {IDOK,
                          IDCANCEL,
                          IDC_SAMPLE_VIEW,
                          IDC_CONNECT,
                          IDC_RECEIVE_LOG,
                          IDC_SAMPLE_COUNT,
                          IDC_SAMPLE_PERIOD,
                          IDC_PERIOD_UNIT,
                          IDC_SAMPLE_MODE,
                          IDC_TRIGGER_EDGE,
                          IDC_VOLT_RANGE,
                          IDC_OSI_SELECT,
                          IDC_SET,
                          IDC_CONTINUOUS,
                          IDC_SAMPLE_ONCE,
                          IDC_COMPARE_LEVEL,
                          IDC_COMPARE_CHANNEL,
                          IDC_COMPARE_COND,
                          IDC_DFU_LEVEL,
                          IDOK};
  auto focusedControl = [&]() -> QWidget* {
    QWidget* f = QApplication::focusWidget();
    if (f != nullptr && qobject_cast<QComboBox*>(f->parentWidget()) != nullptr) return f->parentWidget();
    return f;
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    ASSERT_EQ(focusedControl(), dlg->Control(expected[i])) << "stop " << i << " should be " << expected[i];
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
}

TEST_F(FrameTest, EnterClearsBothViewsFromEveryKindOfControlAndDoesNotClose) {
  dlg->show();
  dlg->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
  for (int id : {IDC_SAMPLE_VIEW, IDC_RECEIVE_LOG, IDC_SAMPLE_COUNT, IDC_PERIOD_UNIT, IDC_DFU_LEVEL, IDOK}) {
    View(IDC_SAMPLE_VIEW)->setPlainText("00000000    line\n");
    View(IDC_RECEIVE_LOG)->setPlainText(" 9: 5: 7  收到16 bytes\n");
    QWidget* target = dlg->Control(id);
    if (auto* box = qobject_cast<QComboBox*>(target)) target = box->lineEdit();
    target->setFocus();
    QTest::keyClick(target, Qt::Key_Return);
    EXPECT_TRUE(View(IDC_SAMPLE_VIEW)->toPlainText().isEmpty()) << id;
    EXPECT_TRUE(View(IDC_RECEIVE_LOG)->toPlainText().isEmpty()) << id;
    EXPECT_TRUE(dlg->isVisible()) << id;
  }
  EXPECT_TRUE(messages.isEmpty());
}

TEST_F(FrameTest, EscapeExitAndTheCloseButtonEndTheDialog) {
  struct Case {
    const char* how;
    std::function<void(CVelmarDlg&)> close;
  };
  const Case cases[] = {
      {"Escape in a view",
       [](CVelmarDlg& d) { QTest::keyClick(d.ControlAs<QPlainTextEdit>(IDC_SAMPLE_VIEW), Qt::Key_Escape); }},
      {"Escape in a combo box",
       [](CVelmarDlg& d) { QTest::keyClick(d.ControlAs<QComboBox>(IDC_SAMPLE_MODE)->lineEdit(), Qt::Key_Escape); }},
      {"退出", [](CVelmarDlg& d) { d.ControlAs<QPushButton>(IDCANCEL)->click(); }},
      {"close button", [](CVelmarDlg& d) { d.close(); }},
  };
  for (const Case& c : cases) {
    dlg = std::make_unique<CVelmarDlg>();
    dlg->show();
    ASSERT_TRUE(dlg->isVisible());
    c.close(*dlg);
    EXPECT_FALSE(dlg->isVisible()) << c.how;
    EXPECT_EQ(dlg->result(), QDialog::Rejected) << c.how;
  }
}

TEST_F(FrameTest, AboutIsTheLastMenuItemBehindASeparatorAndReturnsUnchanged) {
  const QList<QAction*> actions = dlg->SystemMenu()->actions();
  ASSERT_GE(actions.size(), 2);
  EXPECT_EQ(actions.back()->text(), "关于 Velmar(&A)...");
  EXPECT_TRUE(actions[actions.size() - 2]->isSeparator());

  dlg->show();
  const QString title = dlg->windowTitle();
  WithModal([&] { actions.back()->trigger(); },
            [&](QWidget& modal) {
              auto* about = qobject_cast<CAboutDlg*>(&modal);
              ASSERT_NE(about, nullptr);
              EXPECT_EQ(about->windowTitle(), "关于 Velmar");
              QStringList texts;
              for (auto* l : about->findChildren<QLabel*>()) texts << l->text();
              EXPECT_TRUE(texts.contains("Velmar，1.0 版")) << texts.join('|').toStdString();
              const auto buttons = about->findChildren<QPushButton*>();
              ASSERT_EQ(buttons.size(), 1);
              EXPECT_EQ(buttons[0]->text(), "确定");
              buttons[0]->click();
            });
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_TRUE(dlg->isVisible());
  EXPECT_EQ(dlg->windowTitle(), title);
}

TEST_F(FrameTest, MessageBoxHasTheProgramCaptionAndOneChineseOkButton) {
  dlg->SetMessageSink({});
  dlg->show();
  WithModal([&] { dlg->OnSampleOnce(); },  // no board: the read fails
            [&](QWidget& modal) {
              auto* box = qobject_cast<QMessageBox*>(&modal);
              ASSERT_NE(box, nullptr);
              EXPECT_EQ(box->windowTitle(), "Velmar");
              EXPECT_EQ(box->text(), "采样读数据失败!");
              const auto buttons = box->buttons();
              ASSERT_EQ(buttons.size(), 1);
              EXPECT_EQ(buttons[0]->text(), "确定");
              buttons[0]->click();
            });
  EXPECT_TRUE(dlg->isVisible());
}

}  // namespace
}  // namespace velmar::test
