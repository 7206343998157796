// kavrix-scope: a live eight-channel oscilloscope view of a board. The
// program's body, loaded by the launcher (launcher.cpp) once KAVRIX_LOG is
// settled.
#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>
#include <cmath>
#include <cstdio>

#include <kavrix/acq/error.hpp>
#include <kavrix/acq/hotplug.hpp>
#ifdef KAVRIX_HAVE_NATS
#include <kavrix/acq/nats.hpp>
#endif

#include "i18n.hpp"
#include "scope_window.hpp"

// C linkage and default visibility let the launcher find this function in the module by its plain
// name, which must match the launcher's entry. Returns 2 for a bad command line, otherwise the
// event loop's exit code.
extern "C" __attribute__((visibility("default"))) int kavrix_scope_main(int argc, char** argv) {
  // Comes first because the translators, the font and the parser all work on the application
  // object.
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("kavrix-scope"));
  // Must run before the options are built, as translate() looks its text up at the moment of the
  // call. The result is kept in a variable because a destroyed QTranslator removes itself from the
  // application.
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
  // A remote board, with the option names of `kavrix record --from`.
  QCommandLineOption from(QStringLiteral("from"),
                          QApplication::translate("main", "Show a board's run from a JetStream stream, view-only: nats://HOST:PORT[,URL...]"),
                          QStringLiteral("URL"));
  QCommandLineOption run(QStringLiteral("run"),
                         QApplication::translate("main", "With --from: this run (default the board's newest)"), QStringLiteral("ID"));
  QCommandLineOption stream(QStringLiteral("stream"),
                            QApplication::translate("main", "With --from: the JetStream stream (default KAVRIX)"), QStringLiteral("NAME"));
  QCommandLineOption userFile(QStringLiteral("user-file"),
                              QApplication::translate("main", "With --from: file with the user on its first line, the password on its second"),
                              QStringLiteral("FILE"));
  QCommandLineOption tokenFile(QStringLiteral("token-file"),
                               QApplication::translate("main", "With --from: file with the token on its first line"), QStringLiteral("FILE"));
  QCommandLineOption tlsCa(QStringLiteral("tls-ca"),
                           QApplication::translate("main", "With --from: PEM file of the CA that signed the servers' certificates"),
                           QStringLiteral("FILE"));
  QCommandLineOption tlsCert(QStringLiteral("tls-cert"),
                             QApplication::translate("main", "With --from: PEM client certificate"), QStringLiteral("FILE"));
  QCommandLineOption tlsKey(QStringLiteral("tls-key"), QApplication::translate("main", "With --from: PEM key of --tls-cert"),
                            QStringLiteral("FILE"));
  parser.addOption(device);
  parser.addOption(history);
  parser.addOption(trace);
  for (const auto* o : {&from, &run, &stream, &userFile, &tokenFile, &tlsCa, &tlsCert, &tlsKey}) parser.addOption(*o);
  // Answers --help and rejects unknown options by ending the program itself, so every option has
  // to be added before this call.
  parser.process(app);

  // The launcher has already turned the log off unless --trace was given.
  kavrix::acq::set_trace(parser.isSet(trace));
  kavrix::scope::StartOptions options;
  options.device = parser.value(device);
  if (parser.isSet(history)) {
    bool ok = false;
    options.historySeconds = parser.value(history).toDouble(&ok);
    if (!ok || !std::isfinite(options.historySeconds) || options.historySeconds <= 0) {
      fprintf(stderr, "kavrix-scope: --history takes a positive number of seconds\n");
      return 2;
    }
  }
  if (parser.isSet(from)) {
    kavrix::scope::RemoteOptions r;
    r.urls = parser.value(from).toStdString();
    r.run = parser.value(run).toStdString();
    // Left empty when --stream is absent, in which case RemoteWatch keeps the library's default
    // name.
    r.jetStream = parser.value(stream).toStdString();
    // Paired by position with fileOptions below: a new file option needs an entry at the same
    // place in both arrays.
    std::string* files[] = {&r.userFile, &r.tokenFile, &r.tlsCa, &r.tlsCert, &r.tlsKey};
    const QCommandLineOption* fileOptions[] = {&userFile, &tokenFile, &tlsCa, &tlsCert, &tlsKey};
    for (std::size_t i = 0; i < std::size(files); ++i) {
      // An option not given leaves its path empty.
      if (!parser.isSet(*fileOptions[i])) continue;
      const QString path = parser.value(*fileOptions[i]);
      // Caught here, a mistyped path is reported with its option's name before any connection is
      // tried. A directory is refused as well.
      if (!QFileInfo(path).isFile()) {
        fprintf(stderr, "kavrix-scope: --%s: no such file %s\n", qPrintable(fileOptions[i]->names().front()),
                qPrintable(path));
        return 2;
      }
      *files[i] = path.toStdString();
    }
#ifdef KAVRIX_HAVE_NATS
    try {
      // Called only for the exception it throws; RemoteWatch parses the same text again when it is
      // made.
      kavrix::acq::nats::parse_urls(r.urls);  // a bad URL is a usage error, named without user information
    } catch (const kavrix::acq::Error& e) {
      fprintf(stderr, "kavrix-scope: %s\n", e.what());
      return 2;
    }
#else
    fprintf(stderr, "kavrix-scope: --from needs a build with NATS\n");
    return 2;
#endif
    options.remote = std::move(r);
  } else {
    // These options mean something only together with --from, so they are refused rather than
    // silently ignored: --run without it prints "--run needs --from" and returns 2.
    for (const auto* o : {&run, &stream, &userFile, &tokenFile, &tlsCa, &tlsCert, &tlsKey})
      if (parser.isSet(*o)) {
        fprintf(stderr, "kavrix-scope: --%s needs --from\n", qPrintable(o->names().front()));
        return 2;
      }
  }
  // Made after all the checks, so a usage error never brings up a window. As the last local object
  // it is also destroyed first, while the translators and the application still exist.
  kavrix::scope::ScopeWindow window(options);
  window.resize(1400, 860);
  window.show();
  return QApplication::exec();
}
