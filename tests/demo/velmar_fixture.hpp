#pragma once

#include <gtest/gtest.h>

#include <KavrixIO.h>
#include <kavrix/driver_protocol.hpp>
#include <kavrix/sim/simulator.hpp>

#include <QString>
#include <QStringList>
#include <ostream>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control_ids.hpp"
#include "velmar_dlg.hpp"

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

// Readable QString values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace velmar::test {

using namespace std::chrono_literals;

// Polls `done` (processing events when asked) until it holds or the deadline passes.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline = 10s, bool processEvents = true);

// The library's call trace in this process's KavrixIO.log: a mark, and the
// exports entered after it, in order ("Kavrix_ADCStart"), whichever thread called.
std::size_t LogLineCount();
std::vector<std::string> ExportsCalledSince(std::size_t mark);

// The bytes of a command packet as the board must receive it.
std::vector<uint8_t> CommandPacket(uint8_t code, const std::vector<uint8_t>& params = {});
std::vector<uint8_t> ConfigBytes(const ADCConfig& c);
ADCConfig ConfigFrom(const kavrix::sim::ConfigBytes& bytes);

// A simulator in this process's runtime directory and a fresh main dialog
// whose message boxes are recorded instead of shown.
class VelmarTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Plugs a board and waits until the library has it in its table.
  void Plug(const std::string& serial);
  kavrix::sim::BoardStats Stats(const std::string& serial) const;
  uint64_t Requests(const std::string& serial, uint32_t code) const;
  std::vector<uint8_t> LastRequest(const std::string& serial, uint32_t code) const;
  // Command packets (0x220030) the board received, and the last one.
  uint64_t Commands(const std::string& serial) const { return Requests(serial, kavrix::proto::kIoctlCommand); }
  std::vector<uint8_t> LastCommand(const std::string& serial) const {
    return LastRequest(serial, kavrix::proto::kIoctlCommand);
  }
  // The board fails the next request of this control code.
  void FailNext(const std::string& serial, uint32_t code);
  void SetBoardConfig(const std::string& serial, const ADCConfig& c);
  void Connect();  // connects and expects success
  void Disconnect();  // disconnects and waits until the board has seen it
  // Another client opens the board, starts sampling and closes it again, so
  // that the board samples (and reports Running) before the dialog connects.
  void StartSamplingBehindTheDialog(const std::string& serial);

  QPushButton* Button(int id) const;
  QComboBox* Combo(int id) const;
  QLineEdit* Edit(int id) const;
  QPlainTextEdit* View(int id) const;
  QStringList ViewLines(int id) const;  // lines of a view, without the empty one after the last "\n"

  std::unique_ptr<kavrix::sim::Simulator> sim;
  std::unique_ptr<CVelmarDlg> dlg;
  QStringList messages;
};

}  // namespace velmar::test
