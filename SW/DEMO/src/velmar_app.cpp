#include "velmar_app.hpp"

#include "qt_translation.hpp"
#include "velmar_dlg.hpp"
#include "velmar_icon.hpp"
#include "velmar_templates.hpp"

CVelmarApp::CVelmarApp(int& argc, char** argv) : QApplication(argc, argv) {
  setApplicationName(QString::fromUtf8(velmar::kAppName));
  setApplicationVersion(QStringLiteral("1.0.0.1"));
  setWindowIcon(velmar::VelmarIcon());
  if (velmar::LoadQtChineseTranslation(m_qtTranslator)) installTranslator(&m_qtTranslator);
}

CVelmarApp::~CVelmarApp() = default;

void CVelmarApp::InitInstance() {
  CVelmarDlg dlg;
  dlg.exec();
  // Closing sends nothing to the board: an open board stays open and
  // running sampling is not stopped.
}
