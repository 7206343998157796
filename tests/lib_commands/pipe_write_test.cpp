// Kavrix_ADCReset's pipe write: completion at once, a pending write that
// ends in time, with bytes or with none, and the 100 ms time-out with its
// cancel.
#include <kavrix/driver_protocol.hpp>

#include <chrono>

#include "command_fixture.hpp"

namespace kavrix::test {
namespace {

namespace p = kavrix::proto;
using kavrix::sim::FaultKind;

class PipeWrite : public CommandFixture {};

// The result follows the bytes written as well as the wait: a pending write that ends with 0 bytes
// makes the call return 0, although the wait itself succeeded.
TEST_F(PipeWrite, OutcomesOfAPendingWrite) {
  struct Row {
    std::string what;
    std::optional<FaultKind> fault;
    // With 0 the pending write ends by itself; the time-out test below gives no value, and its
    // write stays pending until it is cancelled.
    std::optional<uint32_t> ms;
    uint8_t result;
    // A call that returns 1 logs its exit line last; one that returns 0 ends with "UIS_Tx fail"
    // and has no exit line.
    std::vector<std::string> lines;  // after the entry line
  };
  const std::string entry = entry_line(0, "Kavrix_ADCReset");
  const std::string exit = exit_line(0, "Kavrix_ADCReset");
  const std::vector<Row> rows = {
      {"completes at once", std::nullopt, std::nullopt, 1, {"UIS_Tx++", kHandLine, "UIS_Tx--", exit}},
      {"pending, ends with its bytes",
       FaultKind::WritePending, 0, 1,
       {"UIS_Tx++", kHandLine, "dwTimeOut=100", "WAIT_OBJECT_0 wTxSize=64", "UIS_Tx--", exit}},
      {"pending, ends with zero bytes",
       FaultKind::WriteZero, 0, 0,
       {"UIS_Tx++", kHandLine, "dwTimeOut=100", "WAIT_OBJECT_0 wTxSize=0", "UIS_Tx--", "UIS_Tx fail"}},
      {"the board refuses it",
       FaultKind::Fail, std::nullopt, 0,
       {"UIS_Tx++", kHandLine, "WriteFile fail err=31", "UIS_Tx--", "UIS_Tx fail"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.fault) fault(*row.fault, std::nullopt, row.ms);
    // The count runs on from row to row, so each row compares with its own start. A refused write
    // still adds one.
    const uint64_t writes = stats().writes.count;
    mark();
    EXPECT_EQ(api().Kavrix_ADCReset(index_), row.result);
    std::vector<std::string> expected = {entry};
    expected.insert(expected.end(), row.lines.begin(), row.lines.end());
    expect_lines(new_lines(), expected);
    EXPECT_EQ(stats().writes.count, writes + 1);
  }
}

TEST_F(PipeWrite, TimesOutAfter100MsCancelsAndWaitsForTheCancelledWrite) {
  fault(FaultKind::WritePending);  // pending until cancelled
  mark();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(api().Kavrix_ADCReset(index_), 0);
  // Only the lower bound is checked, so a slow machine cannot fail the test; the clock starts
  // before the call and so covers the whole time-out.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  expect_lines(new_lines(), {entry_line(0, "Kavrix_ADCReset"), "UIS_Tx++", kHandLine, "dwTimeOut=100",
                             "WriteFile TimeOut", "UIS_Tx--", "UIS_Tx fail"});
  EXPECT_EQ(stats().cancels, 1u);

  // The write's completion was consumed: the next requests get their own replies.
  sim().setCode(kSerial, 1, 0x4321);
  // Zeroed so that 0x4321 can only come from the read. The simulator numbers channels from 1, so
  // its channel 1 arrives in codes[0].
  uint16_t codes[8] = {};
  EXPECT_EQ(api().Kavrix_ADCRead(index_, codes), 1);
  EXPECT_EQ(codes[0], 0x4321);
  EXPECT_EQ(api().Kavrix_ADCReset(index_), 1);
}

TEST_F(PipeWrite, BoardVanishingOnTheWriteFailsItAndEveryLaterRequest) {
  fault(FaultKind::Vanish);
  mark();
  EXPECT_EQ(api().Kavrix_ADCReset(index_), 0);
  const auto lines = new_lines();
  // Looks for single lines instead of the full list, so other lines around them do not matter.
  EXPECT_NE(find_line(lines, "WriteFile fail err=1167"), -1);
  EXPECT_NE(find_line(lines, "UIS_Tx fail"), -1);
  uint16_t codes[8];
  // No fault is set again here: the board stays gone, and both a read and another pipe write must
  // fail.
  EXPECT_EQ(api().Kavrix_ADCRead(index_, codes), 0);
  EXPECT_EQ(api().Kavrix_ADCReset(index_), 0);
}

}  // namespace
}  // namespace kavrix::test
