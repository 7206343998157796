// How the command exports fail: refused indexes, failed requests with each
// export's failure line and exit-line rule, wrong group bytes and queries
// that the driver completes without a reply.
#include <kavrix/driver_protocol.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "command_fixture.hpp"

namespace kavrix::test {
namespace {

namespace p = kavrix::proto;
using kavrix::sim::FaultKind;

class CommandFailures : public CommandFixture {
 protected:
  enum class Cause { DriverFails, NeverOpened, Closed };
  void run_failure_table(Cause cause);
};

TEST_F(CommandFailures, IndexesTenAnd255AreRefusedWithNothingSent) {
  for (const int index : {10, 255}) {
    for (const ExportCall& call : command_exports()) {
      SCOPED_TRACE(call.label + " index " + std::to_string(index));
      Outputs out;
      mark();
      EXPECT_EQ(call.call(api(), static_cast<uint8_t>(index), out), 0);
      expect_lines(new_lines(), {entry_line(index, call.name), exit_line(index, call.name)});
      EXPECT_TRUE(out.untouched());
    }
  }
  EXPECT_EQ(total_requests(), 0u);
}

// One row per export: its failure line, whether its exit line follows a
// failure, and whether its output stays as it was.
struct FailureRow {
  std::string label;
  std::vector<std::string> between;  // lines between entry and exit (or the end)
  bool exitLine;
  bool outputKept;
};

void CommandFailures::run_failure_table(Cause cause) {
  const std::string err = cause == Cause::DriverFails ? "31" : "6";  // the device's failure, or an invalid handle
  const std::string ioctl = "DeviceIoControl fail";
  const std::vector<FailureRow> rows = {
      {"Kavrix_ADCSetConfig", {ioctl}, false, true},
      {"Kavrix_ADCGetConfig", {ioctl}, true, true},
      {"Kavrix_ADCRead", {ioctl}, true, false},
      {"Kavrix_ADCStart", {ioctl}, true, true},
      {"Kavrix_ADCStop", {ioctl}, true, true},
      {"Kavrix_ADCStandBy", {ioctl}, false, true},
      {"Kavrix_ADCReset", {"UIS_Tx++", kHandLine, "WriteFile fail err=" + err, "UIS_Tx--", "UIS_Tx fail"}, false, true},
      {"Kavrix_ADCCancel", {ioctl}, false, true},
      {"Kavrix_InitFIFO", {}, true, true},
      {"Kavrix_GetFIFOLeft", {}, true, true},
      {"Kavrix_ReadFIFO", {}, true, false},
      {"Kavrix_GetFIFOStatus", {}, true, true},
      {"Kavrix_ReadFIFORun", {}, true, false},  // the buffer is unspecified; count and index stay
      {"Kavrix_ReadFIFORunWait", {}, true, false},
      // The line stays, with an empty text: nothing of the caller's buffer
      // (here 50 bytes of fill and no zero) reaches the log.
      {"Kavrix_GetVersion(1)", {"Kavrix[0] SYS = "}, true, true},
      {"Kavrix_GetVersion(2)", {ioctl}, false, true},
      {"Kavrix_GetVersion(3)", {ioctl}, false, true},
      {"Kavrix_DFUMode", {ioctl}, false, true},
      {"Kavrix_DFUPinSet", {ioctl}, false, true},
      {"Kavrix_DFUPinGet", {ioctl}, false, true},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.label);
    const ExportCall& call = command_export(row.label);
    if (cause == Cause::DriverFails) fault(FaultKind::Fail);
    const uint64_t before = total_requests();
    Outputs out;
    mark();
    EXPECT_EQ(call.call(api(), 0, out), 0);

    std::vector<std::string> expected = {entry_line(0, call.name)};
    expected.insert(expected.end(), row.between.begin(), row.between.end());
    if (row.exitLine) expected.push_back(exit_line(0, call.name));
    expect_lines(new_lines(), expected);
    if (row.outputKept) {
      EXPECT_TRUE(out.untouched());
    }
    EXPECT_EQ(out.word, Outputs::kWordFill) << "a failed call stores no count or level";
    EXPECT_EQ(out.index, Outputs::kIndexFill) << "a failed call stores no index";
    // A slot that is not open has no connection: nothing reaches any board.
    const bool reaches = cause == Cause::DriverFails;
    EXPECT_EQ(total_requests(), before + (reaches ? 1 : 0));
  }
}

TEST_F(CommandFailures, FailedRequestsWriteTheirFailureLineAndExitLineRule) {
  run_failure_table(Cause::DriverFails);
}

// The board is present (slot state 1) but nobody opened it.
class UnopenedCommandFailures : public CommandFailures {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    if (HasFatalFailure()) return;
    plug_and_load();
  }
};

TEST_F(UnopenedCommandFailures, SlotNeverOpenedFailsEveryCommandWithoutSending) {
  run_failure_table(Cause::NeverOpened);
}

TEST_F(CommandFailures, ClosedSlotFailsEveryCommandWithoutSending) {
  ASSERT_EQ(api().Kavrix_ADCStart(index_), 1);
  ASSERT_EQ(api().Kavrix_CloseDevice(index_), 1);
  const uint64_t sent = total_requests();
  run_failure_table(Cause::Closed);
  EXPECT_EQ(total_requests(), sent);
}

// A forked copy of this process shares the parent's descriptors, but the
// parent's open board is not its own: every command fails in the child
// without a request reaching the board, and the parent's board still works.
TEST_F(CommandFailures, ForkedChildCannotCommandItsParentsBoard) {
#if defined(__SANITIZE_THREAD__)
  // The child's first call starts its own monitor thread.
  GTEST_SKIP() << "ThreadSanitizer cannot follow a child that starts threads after a multi-threaded fork";
#endif
  const uint64_t sent = total_requests();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int succeeded = 0;
    for (const ExportCall& call : command_exports()) {
      Outputs out;
      if (call.call(api(), index_, out) != 0) ++succeeded;
    }
    ::_exit(succeeded);
  }
  int status = -1;
  ASSERT_TRUE(wait_until([&] { return ::waitpid(child, &status, WNOHANG) == child; })) << "the child hangs";
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "commands that succeeded in the child";
  EXPECT_EQ(total_requests(), sent);
  uint16_t codes[8];
  EXPECT_EQ(api().Kavrix_ADCRead(index_, codes), 1);
}

TEST_F(CommandFailures, WrongGroupByteFailsWithDataFailAndKeepsTheOutput) {
  for (const std::string label :
       {"Kavrix_ADCGetConfig", "Kavrix_DFUPinGet", "Kavrix_GetVersion(2)", "Kavrix_GetVersion(3)"}) {
    SCOPED_TRACE(label);
    const ExportCall& call = command_export(label);
    fault(FaultKind::BadGroup);
    Outputs out;
    mark();
    EXPECT_EQ(call.call(api(), index_, out), 0);
    expect_lines(new_lines(), {entry_line(0, call.name), "data fail", exit_line(0, call.name)});
    EXPECT_TRUE(out.untouched());
  }
}

TEST_F(CommandFailures, QueryCompletedWithoutReplyReadsTheQueryBytesBack) {
  struct Row {
    std::string label;
    std::vector<uint8_t> delivered;  // what reaches the caller: the command code, then zeros
    std::vector<std::string> between;
  };
  auto codeThenZeros = [](uint8_t code, size_t n) {
    std::vector<uint8_t> v(n, 0);
    v[0] = code;
    return v;
  };
  const std::vector<Row> rows = {
      {"Kavrix_ADCGetConfig", codeThenZeros(0x13, 20), {}},
      {"Kavrix_DFUPinGet", {0x26}, {}},
      {"Kavrix_GetVersion(2)", codeThenZeros(0x15, 50), {"Kavrix[0] MCU = \x15"}},
      {"Kavrix_GetVersion(3)", codeThenZeros(0x16, 50), {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const ExportCall& call = command_export(row.label);
    fault(FaultKind::NoReply);
    Outputs out;
    mark();
    EXPECT_EQ(call.call(api(), index_, out), 1);
    std::vector<std::string> expected = {entry_line(0, call.name)};
    expected.insert(expected.end(), row.between.begin(), row.between.end());
    expected.push_back(exit_line(0, call.name));
    expect_lines(new_lines(), expected);
    EXPECT_EQ(std::vector<uint8_t>(out.bytes.begin(), out.bytes.begin() + row.delivered.size()), row.delivered);
    for (size_t i = row.delivered.size(); i < out.bytes.size(); ++i) ASSERT_EQ(out.bytes[i], Outputs::kFill) << i;
  }
}

TEST_F(CommandFailures, MissingCallerBuffersFailWithNothingSent) {
  uint32_t n = 7;
  uint64_t first = 9;
  uint8_t buffer[64];
  const std::vector<std::pair<std::string, std::function<uint8_t()>>> calls = {
      {"Kavrix_GetFIFOStatus", [&] { return api().Kavrix_GetFIFOStatus(index_, nullptr); }},
      {"Kavrix_ReadFIFORun no buffer", [&] { return api().Kavrix_ReadFIFORun(index_, nullptr, 64, &n, &first); }},
      {"Kavrix_ReadFIFORun no count", [&] { return api().Kavrix_ReadFIFORun(index_, buffer, 64, nullptr, &first); }},
      {"Kavrix_ReadFIFORun no index", [&] { return api().Kavrix_ReadFIFORun(index_, buffer, 64, &n, nullptr); }},
      {"Kavrix_ReadFIFORun below one conversion", [&] { return api().Kavrix_ReadFIFORun(index_, buffer, 15, &n, &first); }},
      {"Kavrix_ADCSetConfig", [&] { return api().Kavrix_ADCSetConfig(index_, nullptr); }},
      {"Kavrix_ADCGetConfig", [&] { return api().Kavrix_ADCGetConfig(index_, nullptr); }},
      {"Kavrix_ADCRead", [&] { return api().Kavrix_ADCRead(index_, nullptr); }},
      {"Kavrix_ReadFIFO", [&] { return api().Kavrix_ReadFIFO(index_, nullptr, 64, &n); }},
      {"Kavrix_GetVersion(0)", [&] { return api().Kavrix_GetVersion(index_, 0, nullptr); }},
      {"Kavrix_GetVersion(1)", [&] { return api().Kavrix_GetVersion(index_, 1, nullptr); }},
      {"Kavrix_GetVersion(2)", [&] { return api().Kavrix_GetVersion(index_, 2, nullptr); }},
      {"Kavrix_DFUPinGet", [&] { return api().Kavrix_DFUPinGet(index_, nullptr); }},
      {"Kavrix_GetSerialNo", [&] { return api().Kavrix_GetSerialNo(index_, nullptr); }},
  };
  for (const auto& [label, call] : calls) {
    SCOPED_TRACE(label);
    EXPECT_EQ(call(), 0);
  }
  EXPECT_EQ(n, 7u);
  EXPECT_EQ(first, 9u);
  EXPECT_EQ(total_requests(), 0u);
}

}  // namespace
}  // namespace kavrix::test
