#include "driver/driver_connection.hpp"

#include <kavrix/driver_protocol.hpp>

#include "table/unique_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace kavrix::lib {

namespace proto = kavrix::proto;

namespace {

// Sends every byte of the iovecs; false if the peer is gone.
bool send_all(int fd, iovec* iov, int count) noexcept {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t sent = static_cast<size_t>(n);
    while (count > 0 && sent >= iov->iov_len) {
      sent -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + sent;
      iov->iov_len -= sent;
    }
  }
  return true;
}

bool read_all(int fd, void* buffer, size_t length) noexcept {
  auto* p = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    const ssize_t n = ::recv(fd, p, length, MSG_WAITALL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// How long a driver may take to answer an open, and to let go of a board
// when its connection closes: no open or close function waits longer.
constexpr int kOpenReplyWaitMs = 2000;
constexpr int kCloseWaitMs = 2000;

// Reads exactly `length` bytes unless `deadline` passes first.
bool read_all_by(int fd, void* buffer, size_t length, std::chrono::steady_clock::time_point deadline) noexcept {
  auto* p = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    const int r = ::poll(&pfd, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const ssize_t n = ::recv(fd, p, length, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// The driver must run as this user: the socket path alone proves nothing.
bool peer_is_this_user(int fd) noexcept {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == ::geteuid();
}

}  // namespace

DriverConnection::OpenResult DriverConnection::open(const std::string& socketPath,
                                                    std::string_view interfacePath) noexcept {
  if (interfacePath.empty() || interfacePath.size() > proto::kMaxPathBytes) {
    return {proto::kErrFileNotFound, nullptr};
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof addr.sun_path) return {proto::kErrFileNotFound, nullptr};
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {proto::kErrFileNotFound, nullptr};
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return {proto::kErrFileNotFound, nullptr};  // no driver: no device
  if (!peer_is_this_user(fd.get())) return {kErrAccessDenied, nullptr};

  uint8_t header[proto::kHeaderBytes];
  proto::encode_header(header, {static_cast<uint32_t>(interfacePath.size()), proto::FrameType::Open});
  iovec iov[2] = {{header, sizeof header},
                  {const_cast<char*>(interfacePath.data()), interfacePath.size()}};
  if (!send_all(fd.get(), iov, 2)) return {proto::kErrFileNotFound, nullptr};

  // A driver that does not answer fails the open in bounded time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kOpenReplyWaitMs);
  uint8_t reply[proto::kHeaderBytes + 4];
  if (!read_all_by(fd.get(), reply, proto::kHeaderBytes, deadline)) return {proto::kErrGenFailure, nullptr};
  const auto h = proto::decode_header(reply);
  if (!h || h->type != proto::FrameType::OpenReply ||
      !read_all_by(fd.get(), reply + proto::kHeaderBytes, 4, deadline)) {
    return {proto::kErrGenFailure, nullptr};
  }
  const uint32_t status = proto::get_u32(reply + proto::kHeaderBytes);
  if (status != proto::kStatusSuccess) return {status, nullptr};
  try {
    return {proto::kStatusSuccess, std::make_shared<DriverConnection>(Key{}, fd.release())};
  } catch (...) {
    return {proto::kErrGenFailure, nullptr};
  }
}

namespace {

// Closing is synchronous, as closing a device handle is: the driver gets
// end-of-stream and releases the board before it closes its side, so once
// this returns the board can be opened again.
void close_and_wait(int fd) noexcept {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseWaitMs);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    uint8_t discard[256];
    const ssize_t n = ::recv(fd, discard, sizeof discard, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;  // the driver has let go
  }
  ::close(fd);
}

}  // namespace

DriverConnection::~DriverConnection() {
  if (fd_ >= 0) close_and_wait(fd_);
}

void DriverConnection::close() noexcept {
  std::lock_guard lock(mutex_);
  fail_connection();
}

void DriverConnection::abandon() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void DriverConnection::fail_connection() noexcept {
  if (fd_ >= 0) close_and_wait(fd_);
  fd_ = -1;
}

bool DriverConnection::send_frame(uint8_t type, const void* prefix, uint32_t prefixLength,
                                  const void* body, uint32_t bodyLength) noexcept {
  uint8_t header[proto::kHeaderBytes];
  proto::encode_header(header, {prefixLength + bodyLength, static_cast<proto::FrameType>(type)});
  iovec iov[3] = {{header, sizeof header},
                  {const_cast<void*>(prefix), prefixLength},
                  {const_cast<void*>(body), bodyLength}};
  if (send_all(fd_, iov, bodyLength > 0 ? 3 : 2)) return true;
  fail_connection();
  return false;
}

bool DriverConnection::read_exact(void* buffer, size_t length) noexcept {
  if (read_all(fd_, buffer, length)) return true;
  fail_connection();
  return false;
}

bool DriverConnection::control(uint32_t code, const void* in, uint32_t inLength, void* out,
                               uint32_t outCapacity, uint32_t* returned) noexcept {
  if (inLength > proto::kMaxInputBytes || (inLength > 0 && in == nullptr) ||
      (outCapacity > 0 && out == nullptr)) {
    return false;
  }
  // The driver never returns more than one reply's cap, so asking for more
  // changes nothing but would break the protocol.
  outCapacity = std::min(outCapacity, proto::kMaxOutputBytes);
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return false;

  uint8_t request[8];
  proto::put_u32(request, code);
  proto::put_u32(request + 4, outCapacity);
  if (!send_frame(static_cast<uint8_t>(proto::FrameType::Control), request, sizeof request, in,
                  inLength)) {
    return false;
  }

  // One scatter read: header, status and count into `head`, the output
  // bytes straight into the caller's buffer. Nothing follows a reply on the
  // stream, so a read never takes bytes of another frame; once the header
  // is known the read is limited to this frame's end, which is never past
  // `outCapacity`.
  constexpr size_t kHead = proto::kHeaderBytes + 8;
  uint8_t head[kHead];
  size_t got = 0;
  size_t frameEnd = kHead + static_cast<size_t>(outCapacity);  // until the header says less
  bool headerKnown = false;
  while (got < frameEnd) {
    iovec iov[2];
    int n = 0;
    if (got < kHead) iov[n++] = {head + got, kHead - got};
    const size_t outDone = got > kHead ? got - kHead : 0;
    if (frameEnd > kHead) iov[n++] = {static_cast<uint8_t*>(out) + outDone, frameEnd - kHead - outDone};
    const ssize_t r = ::readv(fd_, iov, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      fail_connection();
      return false;
    }
    got += static_cast<size_t>(r);
    if (!headerKnown && got >= proto::kHeaderBytes) {
      const auto h = proto::decode_header(head);
      // A reply claiming more output than was asked for is a protocol fault.
      if (!h || h->type != proto::FrameType::ControlReply || h->length - 8 > outCapacity) {
        fail_connection();
        return false;
      }
      headerKnown = true;
      frameEnd = proto::kHeaderBytes + h->length;
      if (got > frameEnd) {  // bytes beyond the frame: the peer broke the protocol
        fail_connection();
        return false;
      }
    }
  }
  const uint32_t status = proto::get_u32(head + proto::kHeaderBytes);
  const uint32_t count = proto::get_u32(head + proto::kHeaderBytes + 4);
  // With an output buffer the returned count is the bytes the driver put in
  // it: a count beyond those delivered is a protocol fault. (A request with
  // no output buffer, like the FIFO level, returns a count of its own.)
  if (status == proto::kStatusSuccess && outCapacity > 0 && count > frameEnd - kHead) {
    fail_connection();
    return false;
  }
  if (returned != nullptr) *returned = count;
  return status == proto::kStatusSuccess;
}

DriverConnection::Write DriverConnection::write(const void* data, uint32_t length) noexcept {
  Write w(*this, std::unique_lock(mutex_));
  if (fd_ < 0) {
    w.status_ = proto::kErrDeviceNotConnected;
    return w;
  }
  if (length > proto::kMaxInputBytes || (length > 0 && data == nullptr)) {
    w.status_ = proto::kErrInvalidParameter;
    return w;
  }
  if (!send_frame(static_cast<uint8_t>(proto::FrameType::Write), data, length, nullptr, 0)) {
    w.status_ = proto::kErrDeviceNotConnected;
    return w;
  }
  uint8_t reply[proto::kHeaderBytes + 8];
  if (!read_exact(reply, proto::kHeaderBytes)) {
    w.status_ = proto::kErrDeviceNotConnected;
    return w;
  }
  const auto h = proto::decode_header(reply);
  if (!h || h->type != proto::FrameType::WriteReply) {
    fail_connection();
    w.status_ = proto::kErrDeviceNotConnected;
    return w;
  }
  if (!read_exact(reply + proto::kHeaderBytes, 8)) {
    w.status_ = proto::kErrDeviceNotConnected;
    return w;
  }
  w.status_ = proto::get_u32(reply + proto::kHeaderBytes);
  w.count_ = proto::get_u32(reply + proto::kHeaderBytes + 4);
  return w;
}

bool DriverConnection::read_write_completion(uint32_t* status, uint32_t* count) noexcept {
  uint8_t frame[proto::kHeaderBytes + 8];
  if (!read_exact(frame, proto::kHeaderBytes)) return false;
  const auto h = proto::decode_header(frame);
  if (!h || h->type != proto::FrameType::WriteComplete) {
    fail_connection();
    return false;
  }
  if (!read_exact(frame + proto::kHeaderBytes, 8)) return false;
  *status = proto::get_u32(frame + proto::kHeaderBytes);
  *count = proto::get_u32(frame + proto::kHeaderBytes + 4);
  return true;
}

bool DriverConnection::Write::pending() const noexcept { return status_ == proto::kErrIoPending; }

bool DriverConnection::Write::wait_for(std::chrono::milliseconds timeout) noexcept {
  if (!pending()) return true;
  DriverConnection& c = *connection_;
  if (c.fd_ < 0) {
    status_ = proto::kErrDeviceNotConnected;
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Rounded up: the wait lasts at least the whole time-out.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX);
    pollfd p{c.fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(ms));
    if (r > 0 || (r < 0 && errno != EINTR)) break;  // readable, hung up or failed: the read tells which
    if (r == 0 && ms == 0) return false;            // still pending
  }
  count_ = 0;
  if (!c.read_write_completion(&status_, &count_)) status_ = proto::kErrDeviceNotConnected;
  return true;
}

void DriverConnection::Write::cancel() noexcept {
  if (!pending() || cancelled_) return;
  cancelled_ = true;
  DriverConnection& c = *connection_;
  if (c.fd_ < 0 ||
      !c.send_frame(static_cast<uint8_t>(proto::FrameType::Cancel), nullptr, 0, nullptr, 0)) {
    status_ = proto::kErrDeviceNotConnected;
  }
}

void DriverConnection::Write::wait() noexcept {
  if (!pending()) return;
  count_ = 0;
  DriverConnection& c = *connection_;
  if (c.fd_ < 0 || !c.read_write_completion(&status_, &count_)) {
    status_ = proto::kErrDeviceNotConnected;
  }
}

DriverConnection::Write::~Write() {
  if (!lock_.owns_lock()) return;  // moved from
  cancel();
  wait();
}

}  // namespace kavrix::lib
