/*
 * Runs the scope window against an in-process simulator. A test starts the boards, opens the
 * window, sets drop-downs, then polls until the window shows the outcome. That polling also pumps
 * Qt events, so the window's event-driven work proceeds while the test waits.
 */
#include "scope_fixture.hpp"

#include <QComboBox>
#include <QCoreApplication>
#include <QTableWidget>
#include <cmath>
#include <thread>

#include <kavrix/acq/boards.hpp>
#include <kavrix/runtime_dir.hpp>

namespace kavrix::scope::test {

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Checked before the deadline, so even a zero deadline gets one try.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
}

double reading(const QString& text) {
  const QStringList parts = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
  if (parts.size() < 2) return std::nan("");
  const double v = parts[0].toDouble();
  const QString unit = parts[1];
  // "-12.30 mV" gives -0.0123; a unit without a listed prefix, such as "Hz", leaves the number
  // unscaled.
  if (unit.startsWith(QStringLiteral("m"))) return v * 1e-3;
  if (unit.startsWith(QStringLiteral("µ"))) return v * 1e-6;
  if (unit.startsWith(QStringLiteral("n"))) return v * 1e-9;
  if (unit.startsWith(QStringLiteral("k"))) return v * 1e3;
  return v;
}

void ScopeTest::TearDown() {
  // The window goes first, while its boards still exist.
  window.reset();
  sim.reset();
}

void ScopeTest::start_sim(const std::vector<std::string>& serials) {
  std::vector<sim::BoardIdentity> boards;
  for (const auto& s : serials) boards.push_back({.serial = s});
  sim = std::make_unique<sim::Simulator>(proto::runtime_dir(), sim::kDefaultFifoBytes, boards);
  for (const auto& s : serials) wait_listed(s);
}

void ScopeTest::wait_listed(const std::string& serial, bool present) {
  // With `present` false, finding the serial keeps the wait going until it disappears.
  ASSERT_TRUE(wait_for([&] {
    for (const auto& b : acq::list_boards())
      if (b.serial == serial) return present;
    return !present;
  })) << serial;
}

void ScopeTest::open(StartOptions options) {
  window = std::make_unique<ScopeWindow>(options);
  window->resize(1400, 860);
  window->show();
}

void ScopeTest::choose(ChoiceId id, double v) {
  QComboBox* box = window->choice(id);
  const int i = box->findData(v);
  // Stops here on -1, which would otherwise clear the selection.
  ASSERT_GE(i, 0) << "no value " << v;
  box->setCurrentIndex(i);
}

QString ScopeTest::cell(int ch, int column) const { return window->measurements()->item(ch, column)->text(); }

}  // namespace kavrix::scope::test
