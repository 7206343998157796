// Replies that break the driver protocol, a write that completes at once
// with zero bytes, and a driver that goes away: against a scripted driver,
// and against the simulator stopping.
#include <kavrix/driver_protocol.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>

#include "command_fixture.hpp"
#include "fake_driver.hpp"

namespace kavrix::test {
namespace {

namespace p = kavrix::proto;
using Bytes = std::vector<uint8_t>;

const std::string kFakePath = "\\\\?\\usb#vid_0483&pid_8001#FAKE0001#" + std::string(p::kUsbDeviceClassGuid);

class ScriptedDriver : public LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    if (HasFatalFailure()) return;
    stop_simulator();
    driver_ = std::make_unique<FakeDriver>(runtime_dir(), kFakePath);
    load();
    if (HasFatalFailure()) return;
    reopen();
  }
  void TearDown() override {
    unload();
    driver_.reset();
    LibraryFixture::TearDown();
  }
  void reopen() {
    api().Kavrix_CloseDevice(0);
    ASSERT_EQ(api().Kavrix_OpenDevice(), 0);
  }
  // Every control request gets this reply.
  void reply_to_control(const Bytes& reply) {
    driver_->set_script([reply](p::FrameType type, std::span<const uint8_t>) -> std::optional<Bytes> {
      if (type != p::FrameType::Control) return std::nullopt;
      return reply;
    });
  }
  std::unique_ptr<FakeDriver> driver_;
};

TEST_F(ScriptedDriver, BrokenRepliesFailTheRequestWriteNothingPastTheBufferAndCloseTheConnection) {
  struct Row {
    std::string what;
    std::string label;  // the export called, from command_exports()
    uint32_t capacity;  // bytes the caller's buffer holds for this call
    Bytes reply;
    std::vector<std::string> lines;  // after the entry line
  };
  auto control_reply = [](uint32_t returned, size_t outBytes) {
    return FakeDriver::frame(p::FrameType::ControlReply, FakeDriver::words({p::kStatusSuccess, returned}, Bytes(outBytes, 0x77)));
  };
  const std::vector<Row> rows = {
      {"read claims 17 of 16 bytes", "Kavrix_ADCRead", 16, control_reply(17, 17),
       {"DeviceIoControl fail", exit_line(0, "Kavrix_ADCRead")}},
      {"FIFO read claims 65 of 64 bytes", "Kavrix_ReadFIFO", 64, control_reply(65, 65), {exit_line(0, "Kavrix_ReadFIFO")}},
      {"FIFO read counts 1000 bytes but delivers 64", "Kavrix_ReadFIFO", 64, control_reply(1000, 64),
       {exit_line(0, "Kavrix_ReadFIFO")}},
      {"FIFO read counts 5 bytes but delivers 4", "Kavrix_ReadFIFO", 64, control_reply(5, 4),
       {exit_line(0, "Kavrix_ReadFIFO")}},
      {"driver version claims 51 of 50 bytes", "Kavrix_GetVersion(1)", 50, control_reply(51, 51),
       // An empty text: neither the broken reply nor the caller's buffer.
       {"Kavrix[0] SYS = ", exit_line(0, "Kavrix_GetVersion")}},
      {"run read without its index", "Kavrix_ReadFIFORun", 64, control_reply(0, 0), {exit_line(0, "Kavrix_ReadFIFORun")}},
      {"run read counts 32 bytes but delivers 16", "Kavrix_ReadFIFORun", 64, control_reply(32, 8 + 16),
       {exit_line(0, "Kavrix_ReadFIFORun")}},
      {"run read claims 80 of 64 bytes", "Kavrix_ReadFIFORun", 64, control_reply(80, 8 + 80),
       {exit_line(0, "Kavrix_ReadFIFORun")}},
      {"run wait without its index and status", "Kavrix_ReadFIFORunWait", 64, control_reply(0, 8),
       {exit_line(0, "Kavrix_ReadFIFORunWait")}},
      {"run wait claims 80 of 64 bytes", "Kavrix_ReadFIFORunWait", 64, control_reply(80, 48 + 80),
       {exit_line(0, "Kavrix_ReadFIFORunWait")}},
      {"a reply of the wrong kind", "Kavrix_ADCRead", 16,
       FakeDriver::frame(p::FrameType::WriteReply, FakeDriver::words({p::kStatusSuccess, 16})),
       {"DeviceIoControl fail", exit_line(0, "Kavrix_ADCRead")}},
      {"reserved header bytes set", "Kavrix_ADCRead", 16,
       [&] {
         Bytes b = control_reply(16, 16);
         b[6] = 1;
         return b;
       }(),
       {"DeviceIoControl fail", exit_line(0, "Kavrix_ADCRead")}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    reopen();
    reply_to_control(row.reply);
    const ExportCall& call = command_export(row.label);
    Outputs out;
    const auto before = log_lines().size();
    EXPECT_EQ(call.call(api(), 0, out), 0);
    for (size_t i = row.capacity; i < out.bytes.size(); ++i) ASSERT_EQ(out.bytes[i], Outputs::kFill) << "byte " << i;
    EXPECT_EQ(out.word, Outputs::kWordFill) << "the count reached the caller";
    EXPECT_EQ(out.index, Outputs::kIndexFill) << "the index reached the caller";
    auto lines = log_lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    std::vector<std::string> expected = {entry_line(0, call.name)};
    expected.insert(expected.end(), row.lines.begin(), row.lines.end());
    expect_lines(lines, expected);

    // The connection is closed: later requests fail at once, sending nothing.
    const int sent = driver_->requests();
    Outputs again;
    EXPECT_EQ(command_export("Kavrix_ADCStart").call(api(), 0, again), 0);
    EXPECT_EQ(driver_->requests(), sent);
  }
}

TEST_F(ScriptedDriver, WriteCompletedWithZeroBytesSucceeds) {
  driver_->set_script([](p::FrameType type, std::span<const uint8_t> body) -> std::optional<Bytes> {
    if (type != p::FrameType::Write || body.size() != p::kPacketBytes) return std::nullopt;
    return FakeDriver::frame(p::FrameType::WriteReply, FakeDriver::words({p::kStatusSuccess, 0}));
  });
  const auto before = log_lines().size();
  EXPECT_EQ(api().Kavrix_ADCReset(0), 1);
  auto lines = log_lines();
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
  expect_lines(lines, {entry_line(0, "Kavrix_ADCReset"), "UIS_Tx++", kHandLine, "UIS_Tx--",
                       exit_line(0, "Kavrix_ADCReset")});
}

TEST_F(ScriptedDriver, DriverClosingMidRequestFailsItAndLaterRequestsSendNothing) {
  driver_->set_script([](p::FrameType, std::span<const uint8_t>) -> std::optional<Bytes> { return std::nullopt; });
  uint16_t codes[8];
  EXPECT_EQ(api().Kavrix_ADCRead(0, codes), 0);
  EXPECT_EQ(api().Kavrix_ADCReset(0), 0);
  EXPECT_EQ(driver_->requests(), 1) << "nothing is sent on a connection that has closed";
}

// A driver that takes an open and never answers: the open fails in bounded
// time and the board stays present and unopened.
class SilentDriver : public LibraryFixture {};

TEST_F(SilentDriver, OpenThatIsNeverAnsweredFails) {
  stop_simulator();
  auto driver = std::make_unique<FakeDriver>(runtime_dir(), kFakePath, false);
  load();
  auto opened = std::async(std::launch::async, [this] { return api().Kavrix_OpenDevice(); });
  const bool ended = opened.wait_for(kDefaultDeadline) == std::future_status::ready;
  if (!ended) driver.reset();  // its connection closes, which ends the open
  ASSERT_TRUE(ended) << "the open waits for ever";
  EXPECT_EQ(opened.get(), 255);
  char serial[10];
  EXPECT_EQ(api().Kavrix_GetSerialNo(0, serial), DEV_EXIST_UNOPENED);
  unload();
}

// A driver from before loss-exact streaming answers its two requests with
// "invalid function": both exports fail, their outputs stay as they were,
// and the connection goes on serving the requests that driver knows.
TEST_F(ScriptedDriver, DriverWithoutStreamingRequestsFailsThemAndKeepsServing) {
  driver_->set_script([](p::FrameType type, std::span<const uint8_t> body) -> std::optional<Bytes> {
    if (type != p::FrameType::Control) return std::nullopt;
    const uint32_t code = p::get_u32(body.data());
    if (code == p::kIoctlFifoStatus || code == p::kIoctlFifoRunRead) {
      return FakeDriver::frame(p::FrameType::ControlReply, FakeDriver::words({p::kErrInvalidFunction, 0}));
    }
    return FakeDriver::frame(p::FrameType::ControlReply, FakeDriver::words({p::kStatusSuccess, 0}));
  });
  for (const std::string label : {"Kavrix_GetFIFOStatus", "Kavrix_ReadFIFORun"}) {
    SCOPED_TRACE(label);
    Outputs out;
    EXPECT_EQ(command_export(label).call(api(), 0, out), 0);
    EXPECT_EQ(out.word, Outputs::kWordFill);
    EXPECT_EQ(out.index, Outputs::kIndexFill);
  }
  EXPECT_EQ(api().Kavrix_InitFIFO(0), 1) << "the connection was closed";
}

// A driver that stopped accepting (its listener's backlog is full, as with
// many programs opening at once while the driver is stopped): the open is
// retried until its deadline and fails, never blocking in connect().
TEST_F(SilentDriver, ListenerWithAFullBacklogFailsTheOpenInTime) {
  stop_simulator();
  // The driver's board entry, and a socket that listens and never accepts.
  std::filesystem::create_directories(runtime_dir() + "/dev");
  std::ofstream(runtime_dir() + "/dev/" + kFakePath).put('\n');
  const std::string socketPath = runtime_dir() + "/" + std::string(p::kDriverSocketName);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> fillers;  // non-blocking connects until the backlog refuses one
  for (int i = 0; i < 16; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
    if (rc != 0 && errno == EAGAIN) break;
  }
  load();
  auto opened = std::async(std::launch::async, [this] { return api().Kavrix_OpenDevice(); });
  const bool ended = opened.wait_for(kDefaultDeadline) == std::future_status::ready;
  for (const int fd : fillers) ::close(fd);
  ::close(listener);  // ends a connect that still waits, so the test can end
  ASSERT_TRUE(ended) << "the open blocked in connect()";
  EXPECT_EQ(opened.get(), 255);
}

// The driver's deadline is made long, so that a request waiting for an
// answer from a driver that has gone would show.
class DriverStops : public CommandFixture {
 protected:
  static constexpr std::chrono::seconds kLongDeadline{60};
  void SetUp() override {
    ::setenv("KAVRIX_DRIVER_TIMEOUT_MS", std::to_string(kLongDeadline.count() * 1000).c_str(), 1);
    CommandFixture::SetUp();
  }
  void TearDown() override {
    CommandFixture::TearDown();
    ::unsetenv("KAVRIX_DRIVER_TIMEOUT_MS");
  }
};

TEST_F(DriverStops, EveryRequestOnTheOpenBoardFailsWithoutWaitingForTheDeadline) {
  stop_simulator();
  const auto start = std::chrono::steady_clock::now();
  for (const ExportCall& call : command_exports()) {
    SCOPED_TRACE(call.label);
    Outputs out;
    EXPECT_EQ(call.call(api(), index_, out), 0);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, kLongDeadline / 2) << "a request waited for the gone driver";
}

class ConnectionClose : public CommandFixture {};

// Closing is synchronous: when the close function returns, the driver has
// released the board, so it can be opened again at once.
TEST_F(ConnectionClose, DriverHasReleasedTheBoardWhenCloseReturns) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(stats().open);
    ASSERT_EQ(api().Kavrix_CloseDevice(index_), 1);
    EXPECT_FALSE(stats().open);
    ASSERT_EQ(api().Kavrix_OpenDevice(), index_);
  }
}

}  // namespace
}  // namespace kavrix::test
