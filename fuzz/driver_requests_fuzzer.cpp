// The simulator's driver against a hostile client. Input: bytes sent on a
// fresh driver connection, after a well-formed open of the board when the
// first byte is odd (so that the fuzzer reaches the requests quickly), then
// the client's sending side closes. Whatever the driver answers must be a
// sequence of well-formed driver frames, and the simulator must go on
// serving.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kavrix/driver_protocol.hpp"
#include "kavrix/sim/simulator.hpp"

namespace {

namespace proto = kavrix::proto;

constexpr const char* kSerial = "KXFZ0001";

// The simulator serving one board in a fresh runtime directory under /tmp.
struct Served {
  Served() {
    char tmpl[] = "/tmp/kavrix-fuzz-sim-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    runtimeDir = std::string(tmpl) + "/kavrix";
    sim = std::make_unique<kavrix::sim::Simulator>(runtimeDir, 64 * 1024);
    path = sim->plug({kSerial});
  }
  std::string runtimeDir;
  std::unique_ptr<kavrix::sim::Simulator> sim;
  std::string path;
};

Served& served() {
  static Served instance;
  return instance;
}

// Checks that `bytes` is a run of whole, well-formed frames of the driver's
// side. A cut-off last frame is allowed only if the driver stopped there.
void check_replies(const std::vector<uint8_t>& bytes) {
  size_t at = 0;
  while (at + proto::kHeaderBytes <= bytes.size()) {
    const auto header = proto::decode_header(bytes.data() + at);
    if (!header || static_cast<uint8_t>(header->type) < 0x80) std::abort();  // not a driver frame
    at += proto::kHeaderBytes + header->length;
  }
  if (at != bytes.size()) std::abort();  // a frame cut short, or stray bytes
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  served();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Served& s = served();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string socketPath = s.runtimeDir + "/driver.sock";
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    std::perror("driver.sock");  // the driver stopped serving
    std::abort();
  }

  std::vector<uint8_t> request;
  if (size > 0 && (data[0] & 1) != 0) {
    uint8_t header[proto::kHeaderBytes];
    proto::encode_header(header, {static_cast<uint32_t>(s.path.size()), proto::FrameType::Open});
    request.insert(request.end(), header, header + sizeof header);
    request.insert(request.end(), s.path.begin(), s.path.end());
    ++data;
    --size;
  }
  request.insert(request.end(), data, data + size);
  // The driver reads frame by frame and may stop reading at a broken one;
  // its replies are read meanwhile so that neither side blocks the other.
  std::vector<uint8_t> replies;
  size_t sent = 0;
  bool sending = true;
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    const int ready = ::poll(&p, 1, 10000);
    if (ready < 0 && errno == EINTR) continue;  // libFuzzer's timer
    if (ready <= 0) {
      std::fprintf(stderr, "the driver neither reads nor answers\n");
      std::abort();
    }
    if ((p.revents & POLLOUT) != 0 && sending) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) sent = request.size();  // the driver closed: stop sending
      if (sent == request.size()) {
        ::shutdown(fd, SHUT_WR);
        sending = false;
      }
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      uint8_t buffer[65536];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (n > 0) replies.insert(replies.end(), buffer, buffer + n);
    }
  }
  ::close(fd);
  check_replies(replies);

  // DFU mode takes the board off the bus: bring it back for the next run.
  const auto stats = s.sim->stats(kSerial);
  if (!stats || stats->dfuMode) s.sim->plug({kSerial});
  return 0;
}
