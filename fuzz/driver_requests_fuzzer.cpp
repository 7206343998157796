// The simulator's driver against a hostile client. Input: bytes sent on a
// fresh driver connection, after a well-formed open of the board when the
// first byte is odd (so that the fuzzer reaches the requests quickly), then
// the client's sending side closes. Whatever the driver answers must be a
// sequence of well-formed driver frames, and the simulator must go on
// serving. After each input a second connection asks the FIFO's status and
// makes a run read: their replies must keep their layouts and the FIFO's
// accounting, whatever state the input left the board in.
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

int connect_driver(const Served& s) {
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
  return fd;
}

void send_all(int fd, const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();
    sent += static_cast<size_t>(n);
  }
}

void recv_all(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, 10000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) std::abort();  // the driver does not answer
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) std::abort();
    p += got;
    n -= static_cast<size_t>(got);
  }
}

std::vector<uint8_t> frame(proto::FrameType type, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> f(proto::kHeaderBytes);
  proto::encode_header(f.data(), {static_cast<uint32_t>(body.size()), type});
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// One control request; the reply's status, returned count and output.
struct Reply {
  uint32_t status, returned;
  std::vector<uint8_t> out;
};
Reply control(int fd, uint32_t code, uint32_t capacity) {
  std::vector<uint8_t> body(8);
  proto::put_u32(body.data(), code);
  proto::put_u32(body.data() + 4, capacity);
  send_all(fd, frame(proto::FrameType::Control, body));
  uint8_t head[proto::kHeaderBytes];
  recv_all(fd, head, sizeof head);
  const auto h = proto::decode_header(head);
  if (!h || h->type != proto::FrameType::ControlReply) std::abort();
  std::vector<uint8_t> reply(h->length);
  recv_all(fd, reply.data(), reply.size());
  if (reply.size() - 8 > capacity) std::abort();  // output beyond the capacity
  return {proto::get_u32(reply.data()), proto::get_u32(reply.data() + 4), {reply.begin() + 8, reply.end()}};
}

uint64_t get_u64(const uint8_t* p) { return proto::get_u32(p) | static_cast<uint64_t>(proto::get_u32(p + 4)) << 32; }

// The FIFO status record and a run read, checked against each other.
void check_fifo_accounts(const Served& s) {
  const int fd = connect_driver(s);
  send_all(fd, frame(proto::FrameType::Open, std::vector<uint8_t>(s.path.begin(), s.path.end())));
  uint8_t opened[proto::kHeaderBytes + 4];
  recv_all(fd, opened, sizeof opened);
  if (proto::get_u32(opened + proto::kHeaderBytes) != proto::kStatusSuccess) std::abort();

  const Reply st = control(fd, proto::kIoctlFifoStatus, proto::kFifoStatusBytes);
  if (st.status != proto::kStatusSuccess || st.returned != proto::kFifoStatusBytes ||
      st.out.size() != proto::kFifoStatusBytes)
    std::abort();
  const uint64_t produced = get_u64(st.out.data()), dropped = get_u64(st.out.data() + 8),
                 next = get_u64(st.out.data() + 16);
  const uint32_t level = proto::get_u32(st.out.data() + 24), capacity = proto::get_u32(st.out.data() + 28);
  for (size_t i = 33; i < proto::kFifoStatusBytes; ++i)
    if (st.out[i] != 0) std::abort();
  if (st.out[32] > 1 || level > capacity || level % proto::kConversionBytes != 0 ||
      dropped + level / proto::kConversionBytes > produced || next > produced ||
      (level == 0 && next != produced))
    std::abort();

  const uint32_t want = proto::kFifoRunIndexBytes + 4 * proto::kConversionBytes;
  const Reply run = control(fd, proto::kIoctlFifoRunRead, want);
  if (run.status != proto::kStatusSuccess || run.out.size() < proto::kFifoRunIndexBytes ||
      run.returned != run.out.size() - proto::kFifoRunIndexBytes || run.returned % proto::kConversionBytes != 0)
    std::abort();
  const uint64_t first = get_u64(run.out.data());
  // A FIFO that held conversions still starts where the status said; an
  // empty one at least where the next conversion was to come.
  if (level > 0 ? first != next : first < produced) std::abort();
  // Close as the library does: wait for the driver to release the board, so
  // that the next input finds it free.
  ::shutdown(fd, SHUT_WR);
  uint8_t rest;
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, 10000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) std::abort();
    const ssize_t n = ::recv(fd, &rest, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != 0) std::abort();  // nothing more was asked
    break;
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  served();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Served& s = served();
  const int fd = connect_driver(s);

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
  check_fifo_accounts(s);
  return 0;
}
