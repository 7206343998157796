// The main dialog's frame: building it, the system menu with the About box,
// message boxes, Clear and the keyboard.
#include "velmar_dlg.hpp"

#include <QContextMenuEvent>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>

#include "about_dlg.hpp"
#include "control_ids.hpp"
#include "dialog_builder.hpp"
#include "velmar_icon.hpp"
#include "velmar_templates.hpp"

using namespace velmar;

namespace {
// At 16 bytes per conversion this holds 20000 conversions. OnTimer reads once per tick, so at two
// ticks a second it drains at most 40000 conversions a second.
constexpr std::size_t kFifoBufferBytes = 320000;
constexpr int kTimerMs = 500;  // timer 1
}  // namespace

CVelmarDlg::CVelmarDlg(QWidget* parent) : QDialog(parent), m_fifo(kFifoBufferBytes) {
  const QIcon icon = VelmarIcon();
  BuiltDialog built = BuildDialog(*this, MainDialogTemplate(), icon);
  m_units = built.units;
  // ControlAs looks ids up in this map, so it must be filled before the default button and the
  // click table are resolved.
  m_controls = std::move(built.byId);
  m_inOrder = std::move(built.inOrder);
  m_defaultButton = ControlAs<QPushButton>(IDOK);

  // IDOK is bound to OnClear and not to accept(), so the default button empties the views and
  // leaves the dialog open.
  const std::pair<int, void (CVelmarDlg::*)()> clicks[] = {
      {IDC_CONNECT, &CVelmarDlg::OnConnect},       {IDC_SET, &CVelmarDlg::OnSet},
      {IDC_SAMPLE_ONCE, &CVelmarDlg::OnSampleOnce}, {IDOK, &CVelmarDlg::OnClear},
      {IDC_CONTINUOUS, &CVelmarDlg::OnContinuous},
  };
  for (auto [id, handler] : clicks) connect(ControlAs<QPushButton>(id), &QPushButton::clicked, this, handler);
  connect(ControlAs<QPushButton>(IDCANCEL), &QPushButton::clicked, this, &QDialog::reject);

  // Enter and Escape reach the dialog from every control that is not a push
  // button, as in a dialog of the platform; multi-line views included.
  for (QWidget* w : m_inOrder) {
    if (qobject_cast<QPushButton*>(w) != nullptr) continue;
    w->installEventFilter(this);
    // An editable combo box takes typing in an inner line edit, a separate object that needs the
    // filter as well.
    if (auto* box = qobject_cast<QComboBox*>(w); box != nullptr && box->lineEdit() != nullptr)
      box->lineEdit()->installEventFilter(this);
  }

  // The timer is only configured here; OnContinuous starts it once the board has accepted the
  // start command.
  m_timer.setInterval(kTimerMs);
  connect(&m_timer, &QTimer::timeout, this, &CVelmarDlg::OnTimer);

  setWindowIcon(icon);
  OnInitDialog();
}

CVelmarDlg::~CVelmarDlg() = default;

// Runs last in the constructor, because it needs the default button that the control map supplied.
void CVelmarDlg::OnInitDialog() {
  BuildSystemMenu();
  m_byIndex = KAVRIX_NO_DEVICE;
  m_dwLine = 0;
  m_defaultButton->setFocus();  // the first tab stop
}

void CVelmarDlg::BuildSystemMenu() {
  m_systemMenu = new QMenu(this);
  m_systemMenu->addAction(QString::fromUtf8(kCloseMenuText), this, &QDialog::reject);
  m_systemMenu->addSeparator();
  m_systemMenu->addAction(QString::fromUtf8(kAboutMenuText), this, &CVelmarDlg::OnAbout);
}

void CVelmarDlg::contextMenuEvent(QContextMenuEvent* event) { m_systemMenu->exec(event->globalPos()); }

void CVelmarDlg::OnAbout() {
  CAboutDlg about(this);
  about.exec();
}

void CVelmarDlg::SetMessageSink(MessageSink sink) { m_messageSink = std::move(sink); }

// Without a sink this blocks until the box is closed, but its nested event loop still delivers
// timer ticks, so OnTimer can run before the calling handler resumes.
void CVelmarDlg::ShowMessage(const QString& text) {
  if (m_messageSink) {
    m_messageSink(text);
    return;
  }
  QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8(kAppName), text, QMessageBox::Ok, this);
  box.exec();
}

// ControlAs also yields nullptr when the control is of another type, so handlers that dereference
// its result depend on the template keeping both id and kind.
QWidget* CVelmarDlg::Control(int id) const {
  const auto it = m_controls.find(id);
  return it == m_controls.end() ? nullptr : it->second;
}

void CVelmarDlg::OnClear() {
  ControlAs<QPlainTextEdit>(IDC_SAMPLE_VIEW)->setPlainText(QString());
  ControlAs<QPlainTextEdit>(IDC_RECEIVE_LOG)->setPlainText(QString());
  // The counter goes back with the text, so the next single sample is numbered 00000000.
  m_dwLine = 0;
}

bool CVelmarDlg::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    // Enter on the number pad carries KeypadModifier, which is masked out here; with Ctrl, Shift
    // or Alt held the key is left to the control.
    const bool plain = (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (plain && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
      m_defaultButton->click();
      // Returning true keeps the key from the watched control, so Enter adds no line break to a
      // multi-line view.
      return true;
    }
    if (plain && key->key() == Qt::Key_Escape) {
      reject();
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}
