/*
 * Speaks the driver's socket protocol in blocking calls, so tests see statuses and bytes as they
 * arrive. A request method sends one frame and takes the next frame received as its reply,
 * throwing if the type differs. A pending write's completion must therefore be fetched with
 * receive() before another request is made. fifoStatus() and runRead() decode what control()
 * returns.
 */
#include "raw_driver.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace kavrix::test {

using namespace proto;

RawDriver::RawDriver(const std::string& runtimeDir) {
  const std::string path = runtimeDir + "/" + std::string(kDriverSocketName);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // At most all but the last byte is copied, and the address starts zeroed, so the path stays
  // terminated.
  std::memcpy(addr.sun_path, path.c_str(), std::min(path.size() + 1, sizeof addr.sun_path - 1));
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // The destructor does not run when the constructor throws, so the socket is closed here.
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot connect to " + path);
  }
}

RawDriver::~RawDriver() { ::close(fd_); }

void RawDriver::sendBytes(std::span<const uint8_t> bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // A stream socket may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a
    // closed peer into an exception instead of a SIGPIPE that would end the test program.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<std::size_t>(n);
  }
}

void RawDriver::sendFrame(FrameType type, std::span<const uint8_t> body) {
  std::vector<uint8_t> frame(kHeaderBytes);
  encode_header(frame.data(), {static_cast<uint32_t>(body.size()), type});
  frame.insert(frame.end(), body.begin(), body.end());
  sendBytes(frame);
}

// The timeout applies to each wait for more bytes, not to the whole read. Zero bytes succeed at
// once, which lets frames without a body through.
bool RawDriver::readExact(uint8_t* p, std::size_t n, int timeoutMs) {
  while (n > 0) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, timeoutMs) <= 0) return false;
    const ssize_t got = ::recv(fd_, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<RawDriver::Frame> RawDriver::receive(int timeoutMs) {
  uint8_t head[kHeaderBytes];
  if (!readExact(head, sizeof head, timeoutMs)) return std::nullopt;
  const auto h = decode_header(head);
  if (!h) throw std::runtime_error("the driver sent a malformed header");
  Frame f{h->type, std::vector<uint8_t>(h->length)};
  if (!readExact(f.body.data(), f.body.size(), timeoutMs)) return std::nullopt;
  return f;
}

bool RawDriver::closedByPeer(int timeoutMs) {
  pollfd pfd{fd_, POLLIN, 0};
  if (::poll(&pfd, 1, timeoutMs) <= 0) return false;
  uint8_t b;
  // Only an orderly close gives 0. A waiting byte would be consumed and give false, so call this
  // when no frame is expected.
  return ::recv(fd_, &b, 1, MSG_DONTWAIT) == 0;
}

uint32_t RawDriver::open(std::string_view path) {
  sendFrame(FrameType::Open, std::span(reinterpret_cast<const uint8_t*>(path.data()), path.size()));
  auto f = receive();
  if (!f || f->type != FrameType::OpenReply) throw std::runtime_error("no open reply");
  return f->word(0);
}

RawDriver::Reply RawDriver::control(uint32_t code, std::span<const uint8_t> in, uint32_t capacity) {
  std::vector<uint8_t> body(8);
  put_u32(body.data(), code);
  put_u32(body.data() + 4, capacity);
  body.insert(body.end(), in.begin(), in.end());
  sendFrame(FrameType::Control, body);
  auto f = receive();
  if (!f || f->type != FrameType::ControlReply) throw std::runtime_error("no control reply");
  // The body holds the status, the returned count and then the output. The count is kept apart
  // from the output's size because a run read does not count its leading index.
  Reply r{f->word(0), f->word(1), std::vector<uint8_t>(f->body.begin() + 8, f->body.end())};
  if (r.out.size() > capacity) throw std::runtime_error("the driver wrote past the capacity");
  return r;
}

RawDriver::Reply RawDriver::query(uint8_t group, uint8_t cmd, uint32_t capacity) {
  const uint8_t q[2] = {group, cmd};
  return control(kIoctlQuery, q, capacity);
}

RawDriver::Reply RawDriver::command(uint8_t group, uint8_t cmd, std::span<const uint8_t> params) {
  return control(kIoctlCommand, packet(group, cmd, params), 0);
}

RawDriver::FifoStatus RawDriver::fifoStatus(uint32_t capacity) {
  FifoStatus s{control(kIoctlFifoStatus, {}, capacity)};
  // A refused or short reply leaves the decoded fields unset, so look at reply.status first.
  if (s.reply.out.size() >= kFifoStatusBytes) {
    const uint8_t* p = s.reply.out.data();
    s.produced = get_u64(p);
    s.dropped = get_u64(p + 8);
    s.nextIndex = get_u64(p + 16);
    s.level = get_u32(p + 24);
    s.capacity = get_u32(p + 28);
    s.running = p[32];
  }
  return s;
}

RawDriver::Run RawDriver::runRead(uint32_t capacity) {
  Run r{control(kIoctlFifoRunRead, {}, capacity), 0, {}};
  // With a capacity of 183, 8 bytes go to the index and 175 remain, enough for 10 conversions of
  // 16 bytes; data then holds 160 bytes.
  if (r.reply.out.size() >= kFifoRunIndexBytes) {
    r.firstIndex = get_u64(r.reply.out.data());
    r.data.assign(r.reply.out.begin() + kFifoRunIndexBytes, r.reply.out.end());
  }
  return r;
}

RawDriver::Frame RawDriver::write(std::span<const uint8_t> data) {
  sendFrame(FrameType::Write, data);
  auto f = receive();
  if (!f || f->type != FrameType::WriteReply) throw std::runtime_error("no write reply");
  // The frame is returned whatever its status. If word 0 is kErrIoPending, a WriteComplete frame
  // follows later.
  return *f;
}

void RawDriver::cancel() { sendFrame(FrameType::Cancel, {}); }

// The low half comes first. The high half is widened before the shift, since shifting a 32-bit
// value by 32 is undefined.
uint64_t get_u64(const uint8_t* p) { return get_u32(p) | static_cast<uint64_t>(get_u32(p + 4)) << 32; }

std::vector<uint8_t> packet(uint8_t group, uint8_t cmd, std::span<const uint8_t> params) {
  std::vector<uint8_t> p(kPacketBytes, 0);
  p[0] = group;
  p[1] = cmd;
  // Parameters beyond the packet's room are cut off, and unused bytes stay zero.
  std::copy_n(params.begin(), std::min(params.size(), kPacketBytes - kPacketParamOffset),
              p.begin() + kPacketParamOffset);
  return p;
}

}  // namespace kavrix::test
