// A QApplication for the dialog tests, with Qt's Chinese standard texts as
// the program loads them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTranslator>

#include "qt_translation.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QTranslator qtChinese;
  if (velmar::LoadQtChineseTranslation(qtChinese)) QApplication::installTranslator(&qtChinese);
  return RUN_ALL_TESTS();
}
