// A loaded library with one board plugged and opened in slot 0, and the
// table of calls that reaches every command export once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "library_fixture.hpp"

namespace kavrix::test {

inline constexpr const char* kSerial = "KX3A0017";

// Output places of one call, filled with a pattern so that a test can tell
// which bytes a call wrote.
struct Outputs {
  static constexpr uint8_t kFill = 0xAA;
  static constexpr uint32_t kWordFill = 0xA5A5A5A5;
  static constexpr uint64_t kIndexFill = 0x5A5A5A5A5A5A5A5Aull;
  alignas(8) std::array<uint8_t, 80> bytes;
  uint32_t word;
  uint64_t index;  // a run read's first index
  Outputs() { reset(); }
  void reset() {
    bytes.fill(kFill);
    word = kWordFill;
    index = kIndexFill;
  }
  bool untouched() const;
};

// One command export reached with fixed arguments.
struct ExportCall {
  std::string label;  // for messages: the export and its selector
  std::string name;   // the name in its trace lines
  std::function<uint8_t(const KavrixApi&, uint8_t index, Outputs&)> call;
};

// Every command export: the ADC commands, the FIFO, GetVersion with
// selectors 1 to 3, the DFU commands. The ADCSetConfig record is
// config_pattern(); DFUPinSet sends 255; ReadFIFO asks for 64 bytes.
const std::vector<ExportCall>& command_exports();
const ExportCall& command_export(const std::string& label);

// A record with every byte distinct and non-zero, reserved bytes included.
std::array<uint8_t, 20> config_pattern();

// Log lines compared one by one; an expected line starting with "glob:" is
// a shell pattern (fnmatch) for the whole line.
void expect_lines(const std::vector<std::string>& actual, const std::vector<std::string>& expected);

// The trace lines "Kavrix[i] name++" / "Kavrix[i] name--".
std::string entry_line(int index, const std::string& name);
std::string exit_line(int index, const std::string& name);

// The line UIS_Tx writes with the handle and the size.
inline const std::string kHandLine = "glob:hand =[-0-9]* wTxSize = 64";

class CommandFixture : public LibraryFixture {
 protected:
  void SetUp() override;

  // Plugs the board and loads the library; open_board() opens it.
  void plug_and_load();
  void open_board();

  kavrix::sim::BoardStats stats();
  // Requests of every kind the board received so far, pipe writes included.
  static uint64_t total_requests(const kavrix::sim::BoardStats& s);
  uint64_t total_requests() { return total_requests(stats()); }
  uint64_t count_of(uint32_t code);
  std::vector<uint8_t> last_of(uint32_t code);

  // Log lines written since mark().
  void mark() { mark_ = log_lines().size(); }
  std::vector<std::string> new_lines() const;

  void fault(kavrix::sim::FaultKind kind, std::optional<uint32_t> code = std::nullopt,
             std::optional<uint32_t> ms = std::nullopt);

  uint8_t index_ = 255;

 private:
  size_t mark_ = 0;
};

}  // namespace kavrix::test
