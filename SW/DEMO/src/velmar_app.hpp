#pragma once

#include <QApplication>
#include <QTranslator>

// The application object: sets up Qt for the program (name, icon, Chinese
// standard texts) and runs the main dialog modally.
class CVelmarApp : public QApplication {
  Q_OBJECT

 public:
  CVelmarApp(int& argc, char** argv);
  ~CVelmarApp() override;

  // Runs the main dialog until it closes. The program ends afterwards.
  void InitInstance();

 private:
  QTranslator m_qtTranslator;
};
