// The kavrix-scope executable as a user starts it: no KavrixIO.log in the
// working directory unless --trace asks for one.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace {

// Runs `kavrix-scope ARGS --help` in a fresh directory; returns the names
// left in it.
QStringList run_in_fresh_dir(QStringList args, bool withLogVariable = false) {
  QTemporaryDir dir;
  EXPECT_TRUE(dir.isValid());
  QProcess p;
  p.setWorkingDirectory(dir.path());
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove(QStringLiteral("KAVRIX_LOG"));
  if (withLogVariable) env.insert(QStringLiteral("KAVRIX_LOG"), dir.filePath(QStringLiteral("mine.log")));
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  p.setProcessEnvironment(env);
  args << QStringLiteral("--help");
  p.start(QStringLiteral(KAVRIX_SCOPE_PATH), args);
  EXPECT_TRUE(p.waitForFinished(30000));
  EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  EXPECT_TRUE(p.readAllStandardOutput().contains("--trace"));
  return QDir(dir.path()).entryList(QDir::Files);
}

TEST(ScopeLauncher, LeavesNoLogUnlessTraceOrKavrixLogAsksForOne) {
  EXPECT_EQ(run_in_fresh_dir({}), QStringList{});
  EXPECT_EQ(run_in_fresh_dir({QStringLiteral("--trace")}), QStringList{QStringLiteral("KavrixIO.log")});
  EXPECT_EQ(run_in_fresh_dir({}, true), QStringList{QStringLiteral("mine.log")});
}

}  // namespace
