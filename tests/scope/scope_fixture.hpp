// The scope's window against a simulator of the test's own, offscreen.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <kavrix/sim/simulator.hpp>

#include "scope_window.hpp"

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline std::ostream& operator<<(std::ostream& os, const QString& s) { return os << s.toStdString(); }

namespace kavrix::scope::test {

using namespace std::chrono_literals;

// Polls `done`, processing Qt events, until it holds or the deadline passes.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds deadline = 20s);

// The number at the start of a readout ("-12.30 mV") in volts, hertz or
// seconds; NaN when the text is blank.
double reading(const QString& text);

class ScopeTest : public ::testing::Test {
 public:
  void TearDown() override;

  // An in-process simulator with these boards, seen by the library.
  void start_sim(const std::vector<std::string>& serials);
  void wait_listed(const std::string& serial, bool present = true);
  // The window, shown at a fixed size.
  void open(StartOptions options = {});
  // Selects the entry of a drop-down whose value is `v`.
  void choose(ChoiceId id, double v);
  // The table cell of a channel (0 = AN1) and column (0 = cursor 1 .. 7 = frequency).
  QString cell(int ch, int column) const;
  bool triggered() const { return window->view()->frame().state == FrameState::Triggered; }

  std::unique_ptr<sim::Simulator> sim;
  std::unique_ptr<ScopeWindow> window;
};

}  // namespace kavrix::scope::test
