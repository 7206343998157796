/*
 * Shared plumbing for the command tests: it brings one simulated board up in slot 0, calls each
 * export with fixed arguments and compares what came out. A test takes a call from the table,
 * marks the log, runs the call against a pattern-filled Outputs, then checks the new log lines and
 * the board's request counts. The calls go through the loaded library while the counts come from
 * the simulator, so the two sides check each other. Setup must plug, load and open in that order,
 * because the expected lines and the board's serial are tied to slot 0.
 */
#include "command_fixture.hpp"

#include <kavrix/driver_protocol.hpp>

#include <fnmatch.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace kavrix::test {

namespace p = kavrix::proto;

// Compares against the fill values, so a call that happened to write the same pattern would still
// count as untouched.
bool Outputs::untouched() const {
  return word == kWordFill && index == kIndexFill && std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == kFill; });
}

std::array<uint8_t, 20> config_pattern() {
  std::array<uint8_t, 20> c{};
  // The values run from 0xC1 to 0xC1 + 19 * 3 = 0xFA, so nothing wraps past 255 and no two bytes
  // are equal.
  for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<uint8_t>(0xC1 + i * 3);
  // This replaces 0xC4. 0x1B lies below the whole 0xC1 to 0xFA run, so the bytes stay distinct.
  c[1] = 0x1B;  // Running clear: the board reports that bit itself
  return c;
}

const std::vector<ExportCall>& command_exports() {
  // Built once on first use and kept until the process ends, so references handed out by
  // command_export stay valid. The label is the lookup key and must be unique; the name may
  // repeat, as the three GetVersion rows do, because it only builds the trace lines.
  static const std::vector<ExportCall> calls = {
      {"Kavrix_ADCSetConfig", "Kavrix_ADCSetConfig",
       [](const KavrixApi& a, uint8_t i, Outputs&) {
         const auto bytes = config_pattern();
         ADCConfig c;
         std::memcpy(&c, bytes.data(), sizeof c);
         return a.Kavrix_ADCSetConfig(i, &c);
       }},
      {"Kavrix_ADCGetConfig", "Kavrix_ADCGetConfig",
       [](const KavrixApi& a, uint8_t i, Outputs& o) {
         return a.Kavrix_ADCGetConfig(i, reinterpret_cast<ADCConfig*>(o.bytes.data()));
       }},
      {"Kavrix_ADCRead", "Kavrix_ADCRead",
       [](const KavrixApi& a, uint8_t i, Outputs& o) {
         return a.Kavrix_ADCRead(i, reinterpret_cast<uint16_t*>(o.bytes.data()));
       }},
      {"Kavrix_ADCStart", "Kavrix_ADCStart", [](const KavrixApi& a, uint8_t i, Outputs&) { return a.Kavrix_ADCStart(i); }},
      {"Kavrix_ADCStop", "Kavrix_ADCStop", [](const KavrixApi& a, uint8_t i, Outputs&) { return a.Kavrix_ADCStop(i); }},
      {"Kavrix_ADCStandBy", "Kavrix_ADCStandBy",
       [](const KavrixApi& a, uint8_t i, Outputs&) { return a.Kavrix_ADCStandBy(i); }},
      {"Kavrix_ADCReset", "Kavrix_ADCReset", [](const KavrixApi& a, uint8_t i, Outputs&) { return a.Kavrix_ADCReset(i); }},
      {"Kavrix_ADCCancel", "Kavrix_ADCCancel",
       [](const KavrixApi& a, uint8_t i, Outputs&) { return a.Kavrix_ADCCancel(i); }},
      {"Kavrix_InitFIFO", "Kavrix_InitFIFO", [](const KavrixApi& a, uint8_t i, Outputs&) { return a.Kavrix_InitFIFO(i); }},
      {"Kavrix_GetFIFOLeft", "Kavrix_GetFIFOLeft",
       [](const KavrixApi& a, uint8_t i, Outputs& o) { return a.Kavrix_GetFIFOLeft(i, &o.word); }},
      {"Kavrix_ReadFIFO", "Kavrix_ReadFIFO",
       [](const KavrixApi& a, uint8_t i, Outputs& o) { return a.Kavrix_ReadFIFO(i, o.bytes.data(), 64, &o.word); }},
      {"Kavrix_GetFIFOStatus", "Kavrix_GetFIFOStatus",
       [](const KavrixApi& a, uint8_t i, Outputs& o) {
         return a.Kavrix_GetFIFOStatus(i, reinterpret_cast<KavrixFIFOStatus*>(o.bytes.data()));
       }},
      {"Kavrix_ReadFIFORun", "Kavrix_ReadFIFORun",
       [](const KavrixApi& a, uint8_t i, Outputs& o) {
         return a.Kavrix_ReadFIFORun(i, o.bytes.data(), 64, &o.word, &o.index);
       }},
      {"Kavrix_ReadFIFORunWait", "Kavrix_ReadFIFORunWait",
       [](const KavrixApi& a, uint8_t i, Outputs& o) {
         return a.Kavrix_ReadFIFORunWait(i, o.bytes.data(), 64, 0, 0, &o.word, &o.index, nullptr);
       }},
      {"Kavrix_GetVersion(1)", "Kavrix_GetVersion",
       [](const KavrixApi& a, uint8_t i, Outputs& o) {
         return a.Kavrix_GetVersion(i, 1, reinterpret_cast<char*>(o.bytes.data()));
       }},
      {"Kavrix_GetVersion(2)", "Kavrix_GetVersion",
       [](const KavrixApi& a, uint8_t i, Outputs& o) {
         return a.Kavrix_GetVersion(i, 2, reinterpret_cast<char*>(o.bytes.data()));
       }},
      {"Kavrix_GetVersion(3)", "Kavrix_GetVersion",
       [](const KavrixApi& a, uint8_t i, Outputs& o) {
         return a.Kavrix_GetVersion(i, 3, reinterpret_cast<char*>(o.bytes.data()));
       }},
      {"Kavrix_DFUMode", "Kavrix_DFUMode", [](const KavrixApi& a, uint8_t i, Outputs&) { return a.Kavrix_DFUMode(i); }},
      {"Kavrix_DFUPinSet", "Kavrix_DFUPinSet",
       [](const KavrixApi& a, uint8_t i, Outputs&) { return a.Kavrix_DFUPinSet(i, 255); }},
      {"Kavrix_DFUPinGet", "Kavrix_DFUPinGet",
       [](const KavrixApi& a, uint8_t i, Outputs& o) { return a.Kavrix_DFUPinGet(i, o.bytes.data()); }},
  };
  return calls;
}

// Throws on an unknown label, so that a mistyped row in a test's table ends the test instead of
// being skipped.
const ExportCall& command_export(const std::string& label) {
  for (const auto& c : command_exports()) {
    if (c.label == label) return c;
  }
  throw std::invalid_argument("no export call " + label);
}

void expect_lines(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
  auto show = [](const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += "  [" + l + "]\n";
    return s;
  };
  // A difference in length settles the result and keeps the loop from running, so expected[i] is
  // never read out of range.
  bool same = actual.size() == expected.size();
  for (size_t i = 0; same && i < actual.size(); ++i) {
    const std::string& e = expected[i];
    // The + 5 skips the "glob:" prefix. "hand =12 wTxSize = 64" matches kHandLine, for instance.
    // Other lines are compared exactly, since fnmatch would take the [0] in "Kavrix[0]" for a
    // bracket expression matching a bare 0.
    same = e.rfind("glob:", 0) == 0 ? ::fnmatch(e.c_str() + 5, actual[i].c_str(), 0) == 0 : actual[i] == e;
  }
  EXPECT_TRUE(same) << "log lines:\n" << show(actual) << "expected:\n" << show(expected);
}

std::string entry_line(int index, const std::string& name) {
  return "Kavrix[" + std::to_string(index) + "] " + name + "++";
}

std::string exit_line(int index, const std::string& name) {
  return "Kavrix[" + std::to_string(index) + "] " + name + "--";
}

void CommandFixture::SetUp() {
  LibraryFixture::SetUp();
  // A fatal assertion in a helper only returns from that helper, so each step checks for one
  // before the next step relies on it.
  if (HasFatalFailure()) return;
  plug_and_load();
  if (HasFatalFailure()) return;
  open_board();
}

void CommandFixture::plug_and_load() {
  sim().plug(board(kSerial));
  // Waits for the monitor's first lines, so that they never fall among the
  // lines a test marks.
  load_ready();
}

void CommandFixture::open_board() {
  index_ = api().Kavrix_OpenDevice();
  // Tests write slot 0 into their expected lines, so any other index stops the test here.
  ASSERT_EQ(index_, 0) << "the board did not open";
}

kavrix::sim::BoardStats CommandFixture::stats() {
  auto s = sim().stats(kSerial);
  // ASSERT macros cannot be used in a function that returns a value, so a missing board is
  // reported by an exception. The result is a copy, which lets a test hold a snapshot from before
  // a call next to one from after it.
  if (!s) throw std::runtime_error("the board is gone");
  return *s;
}

uint64_t CommandFixture::total_requests(const kavrix::sim::BoardStats& s) {
  // Pipe writes are counted apart from the control codes, so both go into the sum: 1 write plus
  // codes seen 3 and 1 times gives 5.
  uint64_t n = s.writes.count;
  for (const auto& [code, r] : s.requests) n += r.count;
  return n;
}

uint64_t CommandFixture::count_of(uint32_t code) {
  const auto s = stats();
  const auto it = s.requests.find(code);
  return it == s.requests.end() ? 0 : it->second.count;
}

std::vector<uint8_t> CommandFixture::last_of(uint32_t code) {
  const auto s = stats();
  const auto it = s.requests.find(code);
  // An empty result means either that the code was never received or that its last request carried
  // no input bytes; count_of tells the two apart.
  return it == s.requests.end() ? std::vector<uint8_t>{} : it->second.last;
}

std::vector<std::string> CommandFixture::new_lines() const {
  auto lines = log_lines();
  // With a mark of 3 and 5 lines in the log, the last 2 remain. The min keeps the erase within
  // bounds if the log is shorter than the mark, and the result is then empty.
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(mark_, lines.size())));
  return lines;
}

void CommandFixture::fault(kavrix::sim::FaultKind kind, std::optional<uint32_t> code, std::optional<uint32_t> ms) {
  kavrix::sim::Fault f;
  f.kind = kind;
  f.code = code;
  f.ms = ms;
  sim().fault(kSerial, f);
}

}  // namespace kavrix::test
