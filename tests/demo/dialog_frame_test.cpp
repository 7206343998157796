// The main dialog's frame: layout from its template, initial state, keys,
// the system menu with the About box, and the message box itself.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cmath>

#include "about_dlg.hpp"
#include "velmar_fixture.hpp"

namespace velmar::test {
namespace {

using FrameTest = VelmarTest;

// Runs `inspect` on the modal window that `open` shows, from inside its loop.
void WithModal(const std::function<void()>& open, const std::function<void(QWidget&)>& inspect) {
  // Opening a modal window blocks the caller until it closes, so the checks have to run from a
  // timer inside the window's own event loop. The flag makes sure they run once.
  bool seen = false;
  QTimer poll;
  poll.setInterval(10);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    // Ticks may come before the window exists or while it is not yet visible; those are passed
    // over and the next one, 10 ms later, tries again.
    if (modal == nullptr || !modal->isVisible() || seen) return;
    // Set before inspect runs, because a click in there can process events and let the timer fire
    // again.
    seen = true;
    inspect(*modal);
  });
  poll.start();
  QTimer::singleShot(10000, [&] {  // never hang: close whatever is open
    if (QWidget* modal = QApplication::activeModalWidget(); modal != nullptr && !seen) modal->close();
  });
  // Returns once the modal window has closed, which is why the inspect functions end by clicking
  // its button.
  open();
  EXPECT_TRUE(seen) << "no modal window appeared";
}

// Dialog units to pixels, rounding half away from zero: `per` is 4 across, 8 down.
int Px(int dlu, int base, int per) { return static_cast<int>(std::lround(static_cast<double>(dlu) * base / per)); }

TEST_F(FrameTest, ControlsSitWhereTheTemplatePutsThemAndStayOnResize) {
  // The pixel size of a dialog unit depends on the font in use, so the expected positions are
  // computed from the dialog's own base units; only their plausible range is fixed here.
  const BaseUnits u = dlg->DialogBaseUnits();
  EXPECT_EQ(dlg->font().pointSize(), 9);
  // A 9-point font on a 96 dpi screen: about 6 by 15 pixels.
  EXPECT_GE(u.x, 4);
  EXPECT_LE(u.x, 12);
  EXPECT_GE(u.y, 10);
  EXPECT_LE(u.y, 30);
  // With base units of 6 by 15, for example, 554 x 248 dialog units give 554 * 6 / 4 = 831 by 248
  // * 15 / 8 = 465 pixels.
  EXPECT_EQ(dlg->size(), QSize(Px(554, u.x, 4), Px(248, u.y, 8)));

  struct Place {
    const char* what;
    QWidget* w;
    int x, y, width, height;  // dialog units; height -1: a closed combo box takes its font's height
  };
  // Finds a label or group box by its text instead of an id. A text that is not there gives null,
  // which the loop below catches before using the pointer.
  auto labelled = [&](const char* text) -> QWidget* {
    for (QWidget* w : dlg->findChildren<QWidget*>()) {
      if (auto* l = qobject_cast<QLabel*>(w); l != nullptr && l->text() == QString::fromUtf8(text)) return l;
      if (auto* g = qobject_cast<QGroupBox*>(w); g != nullptr && g->title() == QString::fromUtf8(text)) return g;
    }
    return nullptr;
  };
  const Place places[] = {
      {"清除", dlg->Control(1), 439, 216, 50, 14},
      {"退出", dlg->Control(2), 490, 215, 50, 14},
      {"sample view", dlg->Control(1002), 7, 18, 400, 147},
      {"receive log", dlg->Control(1004), 7, 182, 405, 51},
      {"采样次数 box", dlg->Control(1006), 493, 79, 40, 14},
      {"电压范围 box", dlg->Control(1011), 494, 150, 39, -1},
      {"DFU电平", dlg->Control(1019), 491, 23, 45, 10},
      {"group 采样值", labelled("采样值"), 7, 7, 406, 165},
      {"label 电压范围", labelled("电压范围"), 457, 152, 31, 8},
  };
  for (const Place& p : places) {
    ASSERT_NE(p.w, nullptr) << p.what;
    EXPECT_EQ(p.w->geometry().topLeft(), QPoint(Px(p.x, u.x, 4), Px(p.y, u.y, 8))) << p.what;
    EXPECT_EQ(p.w->width(), Px(p.width, u.x, 4)) << p.what;
    // Combo boxes carry -1 and are checked for position and width only.
    if (p.height >= 0) {
      EXPECT_EQ(p.w->height(), Px(p.height, u.y, 8)) << p.what;
    }
  }

  // Taken before the dialog is first shown, so that showing it is held to the same rule as
  // resizing: no control may move.
  std::vector<std::pair<QWidget*, QRect>> before;
  for (QWidget* w : dlg->ControlsInOrder()) before.emplace_back(w, w->geometry());
  dlg->show();
  // Both sizes are worked out from the original one before the first resize: one larger, one half
  // as large. Controls that no longer fit must stay where they are too.
  for (const QSize size : {dlg->size() + QSize(300, 200), dlg->size() / 2}) {
    dlg->resize(size);
    QCoreApplication::processEvents();
    for (const auto& [w, geometry] : before) EXPECT_EQ(w->geometry(), geometry) << w->metaObject()->className();
  }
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

  // The order of the items matters as much as their texts, because an item's position is the value
  // kept in the configuration: "ms" is PeriodUnit 1, "AN1" is CompareChannel 0.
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
    // Nothing is preselected: until a connect fills the panel, the boxes must not look as if they
    // showed a board's settings.
    EXPECT_EQ(box->currentIndex(), -1) << id;
    QStringList actual;
    for (int i = 0; i < box->count(); ++i) actual << box->itemText(i);
    EXPECT_EQ(actual, items) << id;
  }

  // Group boxes are not QLabels and so are left out; the remaining labels are compared in template
  // order, not by position on screen.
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
  // 清除, 退出, sample view, 连接, receive log, 采样次数, 采样周期, 单位, 采样模式, IO触发类型,
  // 电压范围, OSI选择, 设置, 连续采样, 采样一次, 比较电平, 比较通道, 比较条件, DFU电平, and round again.
  const int expected[] = {1,    2,    1002, 1003, 1004, 1006, 1007, 1008, 1009, 1010,
                          1011, 1012, 1013, 1014, 1015, 1005, 1017, 1018, 1019, 1};
  // An editable combo box has a line edit inside it. If that holds the focus, the box around it is
  // reported, so both cases count as the same stop.
  auto focusedControl = [&]() -> QWidget* {
    QWidget* f = QApplication::focusWidget();
    if (f != nullptr && qobject_cast<QComboBox*>(f->parentWidget()) != nullptr) return f->parentWidget();
    return f;
  };
  // The check comes before the key press, so the first round tests the initial focus on 清除. Tab
  // also has to leave the two text views instead of typing a tab into them.
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    ASSERT_EQ(focusedControl(), dlg->Control(expected[i])) << "stop " << i << " should be " << expected[i];
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
}

TEST_F(FrameTest, ClosedComboBoxesShowTheirTextFromTheStart) {
  dlg->show();
  dlg->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
  QComboBox* range = Combo(IDC_VOLT_RANGE);
  QLineEdit* field = range->lineEdit();
  // Selected in code while the box has no focus; the cursor must still go to 0 so that the start
  // of the text is in view.
  range->setCurrentIndex(1);
  EXPECT_EQ(field->text(), "正负10V");
  EXPECT_EQ(field->cursorPosition(), 0) << "after a change of item";

  // Tabbing in selects the whole text, with the cursor at its end; tabbing on leaves the box.
  Combo(IDC_TRIGGER_EDGE)->setFocus(Qt::TabFocusReason);
  // The trigger edge box comes just before the voltage range box in the tab order, so one Tab
  // moves into the box under test.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  ASSERT_TRUE(range->hasFocus());
  ASSERT_TRUE(field->hasSelectedText());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  ASSERT_FALSE(range->hasFocus());
  EXPECT_EQ(field->cursorPosition(), 0) << "after the focus left";
  EXPECT_FALSE(field->hasSelectedText());

  // The same after editing: the operator's text shows from its start once the box is left.
  range->setFocus(Qt::MouseFocusReason);
  QTest::keyClicks(field, "xx");
  // Makes sure the cursor really moved while typing; otherwise the 0 checked at the end would
  // prove nothing.
  ASSERT_GT(field->cursorPosition(), 0);
  Button(IDC_SET)->setFocus(Qt::MouseFocusReason);
  EXPECT_EQ(field->cursorPosition(), 0);
}

TEST_F(FrameTest, EnterClearsBothViewsFromEveryKindOfControlAndDoesNotClose) {
  dlg->show();
  dlg->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
  // One control of each kind, and both text views: a text view would normally take Return as a new
  // line and an editable combo box handles the key itself, yet all must reach the default button,
  // 清除.
  for (int id : {IDC_SAMPLE_VIEW, IDC_RECEIVE_LOG, IDC_SAMPLE_COUNT, IDC_PERIOD_UNIT, IDC_DFU_LEVEL, IDOK}) {
    // Filled again in each round, as the round before has emptied both views.
    View(IDC_SAMPLE_VIEW)->setPlainText("00000000    line\n");
    View(IDC_RECEIVE_LOG)->setPlainText(" 9: 5: 7  收到16 bytes\n");
    QWidget* target = dlg->Control(id);
    // The key goes to the inner line edit, where an operator's typing arrives.
    if (auto* box = qobject_cast<QComboBox*>(target)) target = box->lineEdit();
    target->setFocus();
    QTest::keyClick(target, Qt::Key_Return);
    EXPECT_TRUE(View(IDC_SAMPLE_VIEW)->toPlainText().isEmpty()) << id;
    EXPECT_TRUE(View(IDC_RECEIVE_LOG)->toPlainText().isEmpty()) << id;
    // The default button has the id IDOK but only clears; Return must not accept and close the
    // dialog.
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
    // Every case closes its dialog, so each gets a new one, with no state left from the case
    // before.
    dlg = std::make_unique<CVelmarDlg>();
    dlg->show();
    ASSERT_TRUE(dlg->isVisible());
    c.close(*dlg);
    EXPECT_FALSE(dlg->isVisible()) << c.how;
    // Whichever way it is closed, the dialog must end as rejected, never as accepted.
    EXPECT_EQ(dlg->result(), QDialog::Rejected) << c.how;
  }
}

TEST_F(FrameTest, AboutIsTheLastMenuItemBehindASeparatorAndReturnsUnchanged) {
  const QList<QAction*> actions = dlg->SystemMenu()->actions();
  // At least two entries are needed, because the separator is looked up as the one before the
  // last.
  ASSERT_GE(actions.size(), 2);
  EXPECT_EQ(actions.back()->text(), "关于 Velmar(&A)...");
  EXPECT_TRUE(actions[actions.size() - 2]->isSeparator());

  dlg->show();
  const QString title = dlg->windowTitle();
  // The trigger call does not return while the About box is open; the second function runs inside
  // that box's loop and closes it.
  WithModal([&] { actions.back()->trigger(); },
            [&](QWidget& modal) {
              auto* about = qobject_cast<CAboutDlg*>(&modal);
              ASSERT_NE(about, nullptr);
              EXPECT_EQ(about->windowTitle(), "关于 Velmar");
              QStringList texts;
              for (auto* l : about->findChildren<QLabel*>()) texts << l->text();
              EXPECT_TRUE(texts.contains("Velmar，1.0 版")) << texts.join('|').toStdString();
              const auto buttons = about->findChildren<QPushButton*>();
              // A single button means there is no other choice than 确定, and clicking it is what
              // lets the trigger call return.
              ASSERT_EQ(buttons.size(), 1);
              EXPECT_EQ(buttons[0]->text(), "确定");
              buttons[0]->click();
            });
  // No modal window may remain, and the main dialog must still be visible with the title it had
  // before.
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_TRUE(dlg->isVisible());
  EXPECT_EQ(dlg->windowTitle(), title);
}

TEST_F(FrameTest, MessageBoxHasTheProgramCaptionAndOneChineseOkButton) {
  // An empty sink takes away the collector behind the messages list, so the dialog shows its real
  // message box.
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
              // Closes the box, so that OnSampleOnce can return and the check that the main dialog
              // is still visible can run.
              buttons[0]->click();
            });
  EXPECT_TRUE(dlg->isVisible());
}

}  // namespace
}  // namespace velmar::test
