// The driver and the control socket against clients that break the rules,
// and the runtime directory's claims.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <system_error>

#include "control_client.hpp"
#include "sim_fixture.hpp"
#include "socket_server.hpp"

namespace kavrix::test {
namespace {

using namespace proto;
using Bytes = std::vector<uint8_t>;

class Robustness : public SimTest {
 protected:
  // The simulator still serves: a new client opens and queries the board.
  void expectStillServing() {
    // This takes a connection of its own, so it shows that the server outlived the misuse, not
    // that an old session did. The reply's first byte echoes the group, and at() throws on an
    // empty reply.
    auto d = connect();
    ASSERT_EQ(d->open(path), kStatusSuccess);
    EXPECT_EQ(d->query(kGroupAdc, kCmdGetConfig).out.at(0), kGroupAdc);
  }
  // Builds a header and no body: length at offset 0, type at 4, reserved byte at 5, the rest zero.
  // The driver therefore has to refuse such a frame on its header alone; if it waited for the
  // announced body, closedByPeer would run out its 10 seconds.
  Bytes header(uint32_t length, uint8_t type, uint8_t reserved = 0) {
    Bytes h(kHeaderBytes);
    put_u32(h.data(), length);
    h[4] = type;
    h[5] = reserved;
    return h;
  }
};

TEST_F(Robustness, MalformedFramesCloseTheConnectionOnly) {
  const std::vector<Bytes> bad = {
      header(5, 0x7E),                                       // unknown type
      header(kMaxPathBytes + 1, 0x01),                       // open too long
      header(0, 0x01),                                       // open without a path
      header(4, 0x01, 1),                                    // reserved byte set
      header(4, 0x81),                                       // a driver's frame
      header(4, 0x02),                                       // control shorter than its fields
      header(0xFFFFFFFF, 0x03),                              // a write of 4 GiB
  };
  // Each frame gets a new connection, because the driver is expected to close the one before.
  for (const auto& frame : bad) {
    auto d = connect();
    d->sendBytes(frame);
    EXPECT_TRUE(d->closedByPeer()) << "type " << int(frame[4]);
  }
  {
    auto d = connect();  // the first frame must be an open
    // Eight zero bytes are enough for the code and capacity words, so the body's length is not
    // what is wrong here, only the frame's place before any open.
    d->sendFrame(FrameType::Control, Bytes(8, 0));
    EXPECT_TRUE(d->closedByPeer());
  }
  {
    auto d = openBoard();  // an open comes once
    // The path is the one that has just been opened, which leaves the repetition as the only
    // fault.
    d->sendFrame(FrameType::Open, Bytes(path.begin(), path.end()));
    EXPECT_TRUE(d->closedByPeer());
  }
  {
    auto d = openBoard();  // an output capacity beyond the cap
    Bytes body(8);
    // Code first, then capacity at offset 4. The capacity is one past the cap, the smallest value
    // that must be refused.
    put_u32(body.data(), kIoctlFifoRead);
    put_u32(body.data() + 4, kMaxOutputBytes + 1);
    d->sendFrame(FrameType::Control, body);
    EXPECT_TRUE(d->closedByPeer());
  }
  {
    auto d = connect();  // half a frame, then gone
    d->sendBytes(Bytes{4, 0, 0});
  }
  // The driver notices a departed client in its own time, so poll until the board shows as closed
  // before opening it again.
  ASSERT_TRUE(wait_until([&] { return !sim->list().at(0).open; }));
  expectStillServing();
}

TEST_F(Robustness, RequestsWithoutTheirBytesFailCleanly) {
  auto d = openBoard();
  // One byte names the group but no command, and the next request has not even a group. Both must
  // come back as error replies on a connection that stays open for the requests below.
  EXPECT_EQ(d->control(kIoctlQuery, Bytes{kGroupAdc}, 64).status, kErrInvalidParameter);
  EXPECT_EQ(d->control(kIoctlCommand, Bytes{}, 0).status, kErrInvalidParameter);
  // A short command packet reads as zeros past its end.
  EXPECT_EQ(d->control(kIoctlCommand, Bytes{kGroupAdc, kCmdDfuPinSet}, 0).status, kStatusSuccess);
  // The two-byte packet above stops short of offset 8, where parameters begin, so the pin level it
  // sets is 0 and reads back as 0.
  EXPECT_EQ(d->query(kGroupAdc, kCmdDfuPinGet).out.at(1), 0);
  EXPECT_EQ(d->write(Bytes{}).word(1), 0u);  // an empty write completes with nothing
}

TEST_F(Robustness, ControlSocketAnswersGarbageWithErrors) {
  const std::string sock = dirs.runtimeDir() + "/sim.sock";
  using nlohmann::json;
  // Each value misses its field's type or range: 70000 is over 65535 whether read as decimal or
  // hexadecimal, 256 is one past a byte, and the ms value is 2^64-1, which a signed 64-bit integer
  // cannot hold.
  const std::vector<json> requests = {
      json::array({1, 2}),
      {{"cmd", "launch"}, {"serial", kSerial}},
      {{"cmd", "stats"}},
      {{"cmd", "stats"}, {"serial", 17}},
      {{"cmd", "signal"}, {"serial", kSerial}, {"channel", 9}, {"kind", "sine"}},
      {{"cmd", "signal"}, {"serial", kSerial}, {"channel", 1}, {"kind", "chirp"}},
      {{"cmd", "code"}, {"serial", kSerial}, {"channel", 1}, {"code", "70000"}},
      {{"cmd", "set"}, {"serial", kSerial}, {"config", "zz"}},
      {{"cmd", "set"}, {"serial", kSerial}, {"dfuPin", 256}},
      {{"cmd", "fault"}, {"serial", kSerial}, {"kind", "fail"}, {"code", "12345678901"}},
      // Integer fields take integers only: no fraction, nothing beyond 64 bits.
      {{"cmd", "fault"}, {"serial", kSerial}, {"kind", "write-pending"}, {"count", 2.5}},
      {{"cmd", "fault"}, {"serial", kSerial}, {"kind", "write-pending"}, {"count", 2.2e58}},
      {{"cmd", "fault"}, {"serial", kSerial}, {"kind", "write-pending"}, {"ms", 18446744073709551615ull}},
      {{"cmd", "signal"}, {"serial", kSerial}, {"channel", 1.5}, {"kind", "sine"}},
      {{"cmd", "plug"}, {"serial", "A"}, {"vid", "10000"}},
  };
  for (const auto& r : requests) {
    const auto reply = sim::control_request(sock, r);
    EXPECT_FALSE(reply.at("ok").get<bool>()) << r.dump();
    EXPECT_FALSE(reply.at("error").get<std::string>().empty());
  }
  // Not JSON at all, and a line without end.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path holds 108 bytes on Linux. The short /tmp base from TempDirs keeps this path at 43
  // characters.
  std::strcpy(addr.sun_path, sock.c_str());
  // The first line ends but is incomplete JSON. The second has 70000 bytes and no newline, so the
  // server must give up on length; recv below has no time-out and would block if it kept waiting.
  for (const std::string& junk : {std::string("{\"cmd\":\n"), std::string(70000, 'x')}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
    // Zero-filled and read one byte short, so the text is terminated whatever arrives.
    char buf[256] = {};
    EXPECT_GT(::recv(fd, buf, sizeof buf - 1, 0), 0);
    EXPECT_NE(std::string(buf).find("\"ok\":false"), std::string::npos) << buf;
    ::close(fd);
  }
  EXPECT_TRUE(sim::control_request(sock, {{"cmd", "stats"}, {"serial", kSerial}}).at("ok").get<bool>());
  expectStillServing();
}

TEST_F(Robustness, SecondSimulatorOnTheSameDirectoryIsRefused) {
  // The constructor must throw without disturbing the first simulator's sockets, which the check
  // after it connects to.
  EXPECT_THROW(sim::Simulator second(dirs.runtimeDir()), std::runtime_error);
  expectStillServing();
}

// When the system has no thread for a connection, that connection is
// closed and the server goes on accepting.
TEST(SocketServer, AConnectionWithoutAThreadIsRefusedAndServingGoesOn) {
  TempDirs dirs;
  const std::string sock = (dirs.base() / "s.sock").string();
  std::atomic<int> spawns = 0;
  sim::SocketServer server(
      sock, [](int fd) { (void)!::send(fd, "hi", 2, MSG_NOSIGNAL); }, 64,
      [&spawns](std::function<void()> body) {
        // Fails the first spawn with the error std::thread itself reports when no thread can be
        // had. The body never runs, so closing that connection falls to the server.
        if (spawns++ == 0) throw std::system_error(EAGAIN, std::generic_category(), "no thread");
        return std::thread(std::move(body));
      });
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock.c_str());
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Succeeds for the refused client too: the kernel completes a connect from the listen queue,
    // before the server handles it.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string text;
    char buf[8];
    // Reads until the server closes, so the first client is finished before the second connects
    // and the results keep their order.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    got.push_back(text);
    ::close(fd);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"", "hi"}));
  EXPECT_EQ(spawns, 2);
}

TEST(RuntimeDir, RefusedWhenOthersMayWriteIt) {
  TempDirs dirs;
  ASSERT_EQ(::mkdir(dirs.runtimeDir().c_str(), 0777), 0);
  // mkdir's mode is cut by the umask (022 would leave 0755); chmod sets exactly 0777.
  ASSERT_EQ(::chmod(dirs.runtimeDir().c_str(), 0777), 0);
  try {
    sim::Simulator s(dirs.runtimeDir());
    FAIL() << "served a world-writable directory";
  } catch (const std::runtime_error& e) {
    // The text is checked because another start-up failure could throw the same type.
    EXPECT_NE(std::string(e.what()).find("writable by others"), std::string::npos) << e.what();
  }
}

TEST(RuntimeDir, CreatedPrivateAndCleanedOnExit) {
  TempDirs dirs;
  std::string entry;
  {
    sim::Simulator s(dirs.runtimeDir());
    entry = s.plug({"AB12CD34"});
    struct stat st {};
    ASSERT_EQ(::stat(dirs.runtimeDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::exists(dirs.runtimeDir() + "/dev/" + entry));
    EXPECT_TRUE(std::filesystem::exists(dirs.runtimeDir() + "/driver.sock"));
  }
  // Leaving the block destroyed the simulator. Its entry and sockets must be gone, but dev itself
  // must remain, as directory_iterator below throws on a missing directory.
  EXPECT_FALSE(std::filesystem::exists(dirs.runtimeDir() + "/dev/" + entry));
  EXPECT_FALSE(std::filesystem::exists(dirs.runtimeDir() + "/driver.sock"));
  EXPECT_FALSE(std::filesystem::exists(dirs.runtimeDir() + "/sim.sock"));
  // Hidden temporary names never stay behind.
  for (const auto& e : std::filesystem::directory_iterator(dirs.runtimeDir() + "/dev")) ADD_FAILURE() << e.path();
}

}  // namespace
}  // namespace kavrix::test
