// kavrix-scope: a live eight-channel oscilloscope view of a board. The
// program's body, loaded by the launcher (launcher.cpp) once KAVRIX_LOG is
// settled.
#include <QApplication>
#include <QCommandLineParser>
#include <cstdio>

#include <kavrix/acq/hotplug.hpp>

#include "i18n.hpp"
#include "scope_window.hpp"

extern "C" __attribute__((visibility("default"))) int kavrix_scope_main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("kavrix-scope"));
  const auto translators = kavrix::scope::install_translations(QLocale::system());

  QCommandLineParser parser;
  parser.setApplicationDescription(QApplication::translate("main", "Live view of a data-acquisition board"));
  parser.addHelpOption();
  QCommandLineOption device({QStringLiteral("d"), QStringLiteral("device")},
                            QApplication::translate("main", "The board to open, by serial"), QStringLiteral("SERIAL"));
  QCommandLineOption history(QStringLiteral("history"),
                             QApplication::translate("main", "Seconds of history to keep (100 unless changed)"),
                             QStringLiteral("SECONDS"));
  QCommandLineOption trace(QStringLiteral("trace"),
                           QApplication::translate("main", "Write the library's per-call trace (KavrixIO.log, or $KAVRIX_LOG)"));
  parser.addOption(device);
  parser.addOption(history);
  parser.addOption(trace);
  parser.process(app);

  // The launcher has already turned the log off unless --trace was given.
  kavrix::acq::set_trace(parser.isSet(trace));
  kavrix::scope::StartOptions options;
  options.device = parser.value(device);
  if (parser.isSet(history)) {
    bool ok = false;
    options.historySeconds = parser.value(history).toDouble(&ok);
    if (!ok || options.historySeconds <= 0) {
      fprintf(stderr, "kavrix-scope: --history takes a positive number of seconds\n");
      return 2;
    }
  }
  kavrix::scope::ScopeWindow window(options);
  window.resize(1400, 860);
  window.show();
  return QApplication::exec();
}
