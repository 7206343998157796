/*
 * Runs the dialog against simulated boards, so that a test can press its controls and then check
 * both what it shows and what the board received. SetUp builds the simulator and the dialog; a
 * test then plugs a board, may give it a record, and connects. The request helpers look up the
 * board's statistics by control code. Plugging and closing may take a moment to be seen, so those
 * steps poll WaitFor before the test goes on.
 */
#include "velmar_fixture.hpp"

#include <kavrix/runtime_dir.hpp>
#include <log_reader.hpp>
#include <wait_until.hpp>

#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <cstring>

namespace velmar::test {

namespace {
// The library's log, in the working directory the test was started in.
constexpr const char* kLogFile = "KavrixIO.log";
}  // namespace

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline, bool processEvents) {
  return kavrix::test::wait_until(
      [&] {
        // Handling up to 5 ms of Qt events before each check lets queued work of the dialog run on
        // this thread while the test waits.
        if (processEvents) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return done();
      },
      deadline);
}

std::size_t LogLineCount() { return kavrix::test::log_lines_of(kLogFile).size(); }

std::vector<std::string> ExportsCalledSince(std::size_t mark) {
  const std::vector<std::string> lines = kavrix::test::log_lines_of(kLogFile);
  std::vector<std::string> calls;
  for (std::size_t i = mark; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // Entry lines of exports: "Kavrix_OpenDevice++", "Kavrix[0] Kavrix_ADCStart++".
    const std::size_t name = line.find("Kavrix_");
    if (name == std::string::npos || !line.ends_with("++")) continue;
    // In "Kavrix[0] Kavrix_ADCStart++" the search passes over the bracketed prefix and finds
    // position 10; 27 - 2 - 10 = 15 characters are the bare name.
    calls.push_back(line.substr(name, line.size() - 2 - name));
  }
  return calls;
}

// The parameters start at byte 8 of 64 and unused bytes stay 0, so params may hold at most 56.
std::vector<uint8_t> CommandPacket(uint8_t code, const std::vector<uint8_t>& params) {
  std::vector<uint8_t> p(64, 0);
  p[0] = 0x86;
  p[1] = code;
  std::copy(params.begin(), params.end(), p.begin() + 8);
  return p;
}

std::vector<uint8_t> ConfigBytes(const ADCConfig& c) {
  std::vector<uint8_t> b(sizeof c);
  std::memcpy(b.data(), &c, sizeof c);
  return b;
}

ADCConfig ConfigFrom(const kavrix::sim::ConfigBytes& bytes) {
  ADCConfig c;
  std::memcpy(&c, bytes.data(), sizeof c);
  return c;
}

void VelmarTest::SetUp() {
  sim = std::make_unique<kavrix::sim::Simulator>(kavrix::proto::runtime_dir());
  dlg = std::make_unique<CVelmarDlg>();
  dlg->SetMessageSink([this](const QString& text) { messages.push_back(text); });
}

void VelmarTest::TearDown() {
  // The dialog goes first, while the simulator and the message list that its sink writes to still
  // exist.
  dlg.reset();
  sim.reset();
}

void VelmarTest::Plug(const std::string& serial) {
  sim->plug({.serial = serial});
  const bool seen = WaitFor([&] {
    for (uint8_t i = 0; i < 10; ++i) {
      char text[16] = {};
      if (Kavrix_GetSerialNo(i, text) != DEV_NOT_EXIST && serial == text) return true;
    }
    return false;
  });
  ASSERT_TRUE(seen) << "the library never saw board " << serial;
}

kavrix::sim::BoardStats VelmarTest::Stats(const std::string& serial) const {
  auto stats = sim->stats(serial);
  // A missing board is recorded as a failure and yields empty statistics, so callers need no check
  // of their own.
  EXPECT_TRUE(stats.has_value()) << serial;
  return stats.value_or(kavrix::sim::BoardStats{});
}

uint64_t VelmarTest::Requests(const std::string& serial, uint32_t code) const {
  const auto s = Stats(serial);
  const auto it = s.requests.find(code);
  return it == s.requests.end() ? 0 : it->second.count;
}

std::vector<uint8_t> VelmarTest::LastRequest(const std::string& serial, uint32_t code) const {
  const auto s = Stats(serial);
  const auto it = s.requests.find(code);
  // Empty if the code was never requested, so a test should check the size before indexing.
  return it == s.requests.end() ? std::vector<uint8_t>{} : it->second.last;
}

void VelmarTest::FailNext(const std::string& serial, uint32_t code) {
  kavrix::sim::Fault fault;
  fault.kind = kavrix::sim::FaultKind::Fail;
  fault.code = code;
  fault.count = 1;
  sim->fault(serial, fault);
}

void VelmarTest::SetBoardConfig(const std::string& serial, const ADCConfig& c) {
  kavrix::sim::ConfigBytes bytes;
  std::memcpy(bytes.data(), &c, sizeof c);
  sim->setConfig(serial, bytes);
}

void VelmarTest::Connect() {
  dlg->OnConnect();
  ASSERT_NE(dlg->DeviceIndex(), KAVRIX_NO_DEVICE) << messages.join(QStringLiteral(" / ")).toStdString();
}

void VelmarTest::Disconnect() {
  const uint8_t index = dlg->DeviceIndex();
  ASSERT_NE(index, KAVRIX_NO_DEVICE);
  // The serial is fetched while the dialog still holds the index; once OnConnect has closed the
  // board, Stats needs the serial to find it.
  char serial[16] = {};
  Kavrix_GetSerialNo(index, serial);
  dlg->OnConnect();
  ASSERT_EQ(dlg->DeviceIndex(), KAVRIX_NO_DEVICE);
  ASSERT_TRUE(WaitFor([&] { return !Stats(serial).open; })) << serial;
}

// Kavrix_OpenDevice takes no serial, so the serial here only names the board that is checked
// afterwards; it has to be the one that gets opened.
void VelmarTest::StartSamplingBehindTheDialog(const std::string& serial) {
  const uint8_t index = Kavrix_OpenDevice();
  ASSERT_NE(index, KAVRIX_NO_DEVICE);
  ASSERT_EQ(Kavrix_ADCStart(index), 1);
  Kavrix_CloseDevice(index);
  ASSERT_TRUE(WaitFor([&] { return !Stats(serial).open; }));
  ASSERT_TRUE(Stats(serial).sampling);
}

QPushButton* VelmarTest::Button(int id) const { return dlg->ControlAs<QPushButton>(id); }
QComboBox* VelmarTest::Combo(int id) const { return dlg->ControlAs<QComboBox>(id); }
QLineEdit* VelmarTest::Edit(int id) const { return dlg->ControlAs<QLineEdit>(id); }
QPlainTextEdit* VelmarTest::View(int id) const { return dlg->ControlAs<QPlainTextEdit>(id); }

QStringList VelmarTest::ViewLines(int id) const {
  QStringList lines = View(id)->toPlainText().split(QLatin1Char('\n'));
  // "a\nb\n" splits into a, b and an empty string. Only that last one is dropped, so blank lines
  // inside stay, and an empty view gives an empty list.
  if (!lines.isEmpty() && lines.back().isEmpty()) lines.pop_back();
  return lines;
}

}  // namespace velmar::test
