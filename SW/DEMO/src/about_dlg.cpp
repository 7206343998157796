/*
 * Fills the dialog from a template table and makes its IDOK button close it as accepted.
 */
#include "about_dlg.hpp"

#include <QPushButton>

#include "control_ids.hpp"
#include "dialog_builder.hpp"
#include "velmar_icon.hpp"
#include "velmar_templates.hpp"

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  const velmar::BuiltDialog built = velmar::BuildDialog(*this, velmar::AboutDialogTemplate(), velmar::VelmarIcon());
  // at() throws if the template has no IDOK control.
  auto* ok = qobject_cast<QPushButton*>(built.byId.at(velmar::IDOK));
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  ok->setFocus();
}

CAboutDlg::~CAboutDlg() = default;
