#include "dialog_builder.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFocusEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>

namespace velmar {
namespace {

QString Utf8(const char* s) { return QString::fromUtf8(s); }

// A drop-down box with an edit field whose closed field shows its text from
// the start. The field is narrower than some items, and a line edit scrolls
// to keep its cursor visible: setText and the select-all on tabbing in leave
// the cursor at the end, which would cut off the first glyphs.
class DropDownBox final : public QComboBox {
 public:
  explicit DropDownBox(QWidget* parent) : QComboBox(parent) {
    setEditable(true);
    setInsertPolicy(QComboBox::NoInsert);  // typing never adds items
    setCompleter(nullptr);
    connect(this, &QComboBox::currentIndexChanged, this, &DropDownBox::ShowFromStart);
  }

 protected:
  void focusOutEvent(QFocusEvent* event) override {
    QComboBox::focusOutEvent(event);
    // The operator's place in the text survives a switch to another window or the list.
    if (event->reason() != Qt::ActiveWindowFocusReason && event->reason() != Qt::PopupFocusReason) ShowFromStart();
  }

 private:
  void ShowFromStart() { lineEdit()->setCursorPosition(0); }  // also drops the selection
};

QWidget* MakeControl(QDialog& dlg, const ControlTemplate& c, const QIcon& icon) {
  switch (c.kind) {
    case ControlKind::DefPushButton:
    case ControlKind::PushButton: {
      auto* b = new QPushButton(Utf8(c.text), &dlg);
      b->setAutoDefault(true);  // a focused button takes Enter for itself
      b->setDefault(c.kind == ControlKind::DefPushButton);
      return b;
    }
    case ControlKind::RichEdit: {
      auto* e = new QPlainTextEdit(&dlg);
      e->setLineWrapMode(QPlainTextEdit::NoWrap);
      e->setTabChangesFocus(true);
      e->setHorizontalScrollBarPolicy((c.style & kHScroll) ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
      e->setVerticalScrollBarPolicy((c.style & kVScroll) ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
      e->setPlainText(Utf8(c.text));
      return e;
    }
    case ControlKind::GroupBox: {
      auto* g = new QGroupBox(Utf8(c.text), &dlg);
      g->setAttribute(Qt::WA_TransparentForMouseEvents);  // it only frames its neighbours
      g->setFocusPolicy(Qt::NoFocus);
      return g;
    }
    case ControlKind::Label: {
      auto* l = new QLabel(Utf8(c.text), &dlg);
      l->setTextFormat(Qt::PlainText);
      l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      return l;
    }
    case ControlKind::NumberEdit: {
      auto* e = new QLineEdit(Utf8(c.text), &dlg);
      e->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), e));
      return e;
    }
    case ControlKind::ComboBox: {
      auto* box = new DropDownBox(&dlg);
      for (const char* item : c.items) box->addItem(Utf8(item));
      box->setCurrentIndex(-1);
      return box;
    }
    case ControlKind::AutoCheckBox:
      return new QCheckBox(Utf8(c.text), &dlg);
    case ControlKind::Icon: {
      auto* l = new QLabel(&dlg);
      l->setPixmap(icon.pixmap(32, 32));
      l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      return l;
    }
  }
  return nullptr;
}

// A closed combo box is as tall as its font needs; the template's height
// is the height of its dropped-down list.
QRect PlaceOf(const ControlTemplate& c, QWidget& w, BaseUnits units) {
  QRect r = DluToPixels(c.place, units);
  if (c.kind == ControlKind::ComboBox) r.setHeight(w.sizeHint().height());
  if (c.kind == ControlKind::Icon) r.setSize(QSize(32, 32));
  return r;
}

}  // namespace

BuiltDialog BuildDialog(QDialog& dlg, const DialogTemplate& layout, const QIcon& icon) {
  QFont font = QApplication::font();
  font.setPointSize(layout.fontPoints);
  dlg.setFont(font);
  dlg.setWindowTitle(Utf8(layout.caption));
  // Caption, system menu and close button; no minimise or maximise box.
  dlg.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                     Qt::WindowCloseButtonHint);

  BuiltDialog built;
  built.units = BaseUnitsOf(font);
  QWidget* previousStop = nullptr;
  for (const ControlTemplate& c : layout.controls) {
    QWidget* w = MakeControl(dlg, c, icon);
    w->setGeometry(PlaceOf(c, *w, built.units));
    built.inOrder.push_back(w);
    if (c.id > 0) built.byId.emplace(c.id, w);
    if (c.kind == ControlKind::Label || c.kind == ControlKind::GroupBox || c.kind == ControlKind::Icon) continue;
    if (previousStop != nullptr) QWidget::setTabOrder(previousStop, w);
    previousStop = w;
  }
  // Frames stay beneath what they frame.
  for (QWidget* w : built.inOrder)
    if (qobject_cast<QGroupBox*>(w) != nullptr) w->lower();

  const QSize client(MulDiv(layout.width, built.units.x, 4), MulDiv(layout.height, built.units.y, 8));
  if (layout.resizable)
    dlg.resize(client);
  else
    dlg.setFixedSize(client);
  return built;
}

}  // namespace velmar
