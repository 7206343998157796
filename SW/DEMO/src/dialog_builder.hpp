#pragma once

#include <QIcon>
#include <map>
#include <vector>

#include "dialog_template.hpp"
#include "dialog_units.hpp"

class QDialog;
class QWidget;

namespace velmar {

struct BuiltDialog {
  BaseUnits units;
  std::map<int, QWidget*> byId;   // controls that have an id
  std::vector<QWidget*> inOrder;  // every control, in tab order
};

// Creates the controls of `layout` as children of `dlg`, at fixed places (no
// layout: they do not move when the dialog is resized), sets the dialog's
// font, caption, frame and client size (fixed unless the dialog is
// resizable), and chains the tab stops in table order.
// `icon` is what Icon controls show.
BuiltDialog BuildDialog(QDialog& dlg, const DialogTemplate& layout, const QIcon& icon);

}  // namespace velmar
