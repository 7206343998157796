#include "driver/driver_connection.hpp"

#include <kavrix/driver_protocol.hpp>
#include <kavrix/socket_io.hpp>

#include "base/process_state.hpp"
#include <kavrix/unique_fd.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>
#include <utility>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace kavrix::lib {

namespace proto = kavrix::proto;

namespace {

using Clock = std::chrono::steady_clock;

// How long a driver may take to answer an open, and to let go of a board
// when its connection closes: no open or close function waits longer.
constexpr int kOpenReplyWaitMs = 2000;
constexpr int kCloseWaitMs = 2000;
// How long a close lets a request in progress on another thread end before
// it wakes it by shutting the socket down.
constexpr int kCloseGraceMs = 250;

Clock::time_point deadline_in(int ms) noexcept { return Clock::now() + std::chrono::milliseconds(ms); }
Clock::time_point request_deadline() noexcept { return deadline_in(static_cast<int>(driver_timeout_ms())); }
// Opening and closing wait at most 2 s, less when the driver's deadline is shorter.
int open_close_wait_ms(int ms) noexcept { return std::min(ms, static_cast<int>(driver_timeout_ms())); }

// Waits until `fd` is ready for `events` or `deadline` passes (false).
bool wait_ready(int fd, short events, Clock::time_point deadline) noexcept {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX)));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;  // ready, hung up or in error: the next call tells which
  }
}

// Sends every byte of the iovecs by `deadline`; false if the peer is gone
// or stalls. The socket is non-blocking.
bool send_all(int fd, iovec* iov, int count, Clock::time_point deadline) noexcept {
  return proto::send_all_iovecs(fd, iov, count, MSG_DONTWAIT, [&] { return wait_ready(fd, POLLOUT, deadline); });
}

// Reads exactly `length` bytes unless `deadline` passes or the peer closes.
bool read_all_by(int fd, void* buffer, size_t length, Clock::time_point deadline) noexcept {
  auto* p = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    const ssize_t n = ::recv(fd, p, length, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && wait_ready(fd, POLLIN, deadline)) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Connects without blocking: a listener whose backlog is full refuses at
// once with EAGAIN, so the connect is tried again, backing off, until
// `deadline`. 0, or the errno that ended it.
int connect_by(int fd, const sockaddr_un& addr, Clock::time_point deadline) noexcept {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EINPROGRESS) return wait_ready(fd, POLLOUT, deadline) ? 0 : ETIMEDOUT;
    if (errno != EAGAIN) return errno;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return ETIMEDOUT;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, left));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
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

  // A driver that does not let us in, or does not answer, fails the open in
  // bounded time.
  const auto deadline = deadline_in(open_close_wait_ms(kOpenReplyWaitMs));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {proto::kErrFileNotFound, nullptr};
  const int err = connect_by(fd.get(), addr, deadline);
  if (err == ETIMEDOUT) return {proto::kErrGenFailure, nullptr};
  if (err != 0) return {proto::kErrFileNotFound, nullptr};  // no driver: no device
  // The driver must run as this user: the socket path alone proves nothing.
  if (!proto::peer_is_this_user(fd.get())) return {kErrAccessDenied, nullptr};

  uint8_t header[proto::kHeaderBytes];
  proto::encode_header(header, {static_cast<uint32_t>(interfacePath.size()), proto::FrameType::Open});
  iovec iov[2] = {{header, sizeof header},
                  {const_cast<char*>(interfacePath.data()), interfacePath.size()}};
  if (!send_all(fd.get(), iov, 2, deadline)) return {proto::kErrFileNotFound, nullptr};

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
// this returns the board can be opened again. A driver that does not let go
// in time is not waited for any longer.
void close_and_wait(int fd) noexcept {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = deadline_in(open_close_wait_ms(kCloseWaitMs));
  while (wait_ready(fd, POLLIN, deadline)) {
    uint8_t discard[256];
    const ssize_t n = ::recv(fd, discard, sizeof discard, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;  // the driver has let go
  }
}

}  // namespace

DriverConnection::~DriverConnection() {
  if (fd_ >= 0) {
    close_and_wait(fd_);
    ::close(fd_);
  }
}

void DriverConnection::wake_waiter_locked() noexcept {
  if (!waitOnWire_ || fd_ < 0) return;
  waitOnWire_ = false;  // one Wake per wait
  uint8_t header[proto::kHeaderBytes];
  proto::encode_header(header, {0, proto::FrameType::Wake});
  iovec iov{header, sizeof header};
  // A failure shows to the waiting thread, which reads the connection.
  (void)send_all(fd_, &iov, 1, request_deadline());
}

DriverConnection::Turn DriverConnection::take_turn(Caller caller) noexcept {
  Turn turn;
  {
    std::lock_guard guard(fdMutex_);
    turn.anotherWait = waitCalls_ > 0;
    if (caller == Caller::Wait) ++waitCalls_;
    ++arrivals_;
    wake_waiter_locked();
  }
  turn.lock = std::unique_lock(mutex_);
  std::lock_guard guard(fdMutex_);
  --arrivals_;
  turn.othersQueued = arrivals_ > 0;
  return turn;
}

void DriverConnection::close() noexcept {
  {
    // A wait in progress ends first, then has the grace to return.
    std::lock_guard guard(fdMutex_);
    ++arrivals_;
    wake_waiter_locked();
  }
  struct Arrived {
    DriverConnection& c;
    ~Arrived() {
      std::lock_guard guard(c.fdMutex_);
      --c.arrivals_;
    }
  } arrived{*this};
  // Polled rather than a timed lock: the sanitizers' thread checker does
  // not follow timed locks.
  std::unique_lock lock(mutex_, std::try_to_lock);
  const auto graceEnds = deadline_in(kCloseGraceMs);
  while (!lock.owns_lock() && Clock::now() < graceEnds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.try_lock();
  }
  if (!lock.owns_lock()) {
    // Another thread's request holds the connection, perhaps on a driver
    // that stopped answering: shutting the socket down wakes it, its
    // request fails, and the close never waits out its deadline.
    {
      std::lock_guard guard(fdMutex_);
      if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    lock.lock();
  }
  fail_connection(Failure::Orderly);
}

void DriverConnection::abandon() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void DriverConnection::fail_connection(Failure how) noexcept {
  if (fd_ < 0) return;
  // A driver that missed its deadline is not waited for again.
  if (how == Failure::Orderly) {
    close_and_wait(fd_);
  } else {
    ::shutdown(fd_, SHUT_RDWR);
  }
  std::lock_guard guard(fdMutex_);
  ::close(fd_);
  fd_ = -1;
}

bool DriverConnection::send_frame(uint8_t type, const void* prefix, uint32_t prefixLength,
                                  const void* body, uint32_t bodyLength,
                                  std::chrono::steady_clock::time_point deadline) noexcept {
  uint8_t header[proto::kHeaderBytes];
  proto::encode_header(header, {prefixLength + bodyLength, static_cast<proto::FrameType>(type)});
  iovec iov[3] = {{header, sizeof header},
                  {const_cast<void*>(prefix), prefixLength},
                  {const_cast<void*>(body), bodyLength}};
  if (send_all(fd_, iov, bodyLength > 0 ? 3 : 2, deadline)) return true;
  fail_connection(Clock::now() >= deadline ? Failure::Stalled : Failure::Orderly);
  return false;
}

bool DriverConnection::read_exact(void* buffer, size_t length,
                                  std::chrono::steady_clock::time_point deadline) noexcept {
  if (read_all_by(fd_, buffer, length, deadline)) return true;
  fail_connection(Clock::now() >= deadline ? Failure::Stalled : Failure::Orderly);
  return false;
}

bool DriverConnection::control(uint32_t code, const void* in, uint32_t inLength, void* out,
                               uint32_t outCapacity, uint32_t* returned, void* prefix,
                               uint32_t prefixLength) noexcept {
  const Turn turn = take_turn(Caller::Request);
  if (fd_ < 0) return false;
  return exchange(code, in, inLength, out, outCapacity, returned, prefix, prefixLength, request_deadline(),
                  Wakeable::No);
}

bool DriverConnection::fifo_wait(uint32_t minBytes, uint32_t timeoutMs, void* out, uint32_t outCapacity,
                                 uint32_t* returned, void* prefix) noexcept {
  if (timeoutMs > proto::kMaxFifoWaitMs) return false;
  const Turn turn = take_turn(Caller::Wait);
  struct Leave {
    DriverConnection& c;
    ~Leave() {
      std::lock_guard guard(c.fdMutex_);
      --c.waitCalls_;
    }
  } leave{*this};
  if (fd_ < 0) return false;
  uint8_t input[proto::kFifoWaitInputBytes];
  if (!wakeKnown_) {
    // Reads nothing and does not wait: whether the driver knows the wait,
    // and with it the Wake frame.
    uint8_t status[proto::kFifoWaitPrefixBytes];
    proto::put_u32(input, 0);
    proto::put_u32(input + 4, 0);
    uint32_t none = 0;
    if (!exchange(proto::kIoctlFifoRunWait, input, sizeof input, nullptr, 0, &none, status, sizeof status,
                  request_deadline(), Wakeable::No)) {
      return false;
    }
    wakeKnown_ = true;
  }
  // Someone else wants the connection: answer at once.
  if (turn.anotherWait || turn.othersQueued) timeoutMs = 0;
  proto::put_u32(input, minBytes);
  proto::put_u32(input + 4, timeoutMs);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs) +
                        std::chrono::milliseconds(driver_timeout_ms());
  return exchange(proto::kIoctlFifoRunWait, input, sizeof input, out, outCapacity, returned, prefix,
                  proto::kFifoWaitPrefixBytes, deadline, timeoutMs > 0 ? Wakeable::Yes : Wakeable::No);
}

bool DriverConnection::exchange(uint32_t code, const void* in, uint32_t inLength, void* out,
                                uint32_t outCapacity, uint32_t* returned, void* prefix, uint32_t prefixLength,
                                Clock::time_point deadline, Wakeable wakeable) noexcept {
  if (inLength > proto::kMaxInputBytes || (inLength > 0 && in == nullptr) ||
      (outCapacity > 0 && out == nullptr) || (prefixLength > 0 && prefix == nullptr) ||
      prefixLength > kMaxReplyPrefix) {
    return false;
  }
  // The driver never returns more than one reply's cap, so asking for more
  // changes nothing but would break the protocol.
  outCapacity = std::min(outCapacity, proto::kMaxOutputBytes - prefixLength);
  const uint32_t wireCapacity = prefixLength + outCapacity;

  uint8_t request[8];
  proto::put_u32(request, code);
  proto::put_u32(request + 4, wireCapacity);
  if (!send_frame(static_cast<uint8_t>(proto::FrameType::Control), request, sizeof request, in,
                  inLength, deadline)) {
    return false;
  }
  // From here until the reply is read, another thread may end the wait;
  // one that came while the request went out ends it now.
  struct OnWire {
    DriverConnection& c;
    bool on;
    ~OnWire() {
      if (!on) return;
      std::lock_guard guard(c.fdMutex_);
      c.waitOnWire_ = false;
    }
  } onWire{*this, wakeable == Wakeable::Yes};
  if (onWire.on) {
    std::lock_guard guard(fdMutex_);
    waitOnWire_ = true;
    if (arrivals_ > 0) wake_waiter_locked();
  }

  // One scatter read: header, status, count and any fixed prefix of the
  // output into `head`, the rest of the output straight into the caller's
  // buffer. Nothing follows a reply on the stream, so a read never takes
  // bytes of another frame; once the header is known the read is limited
  // to this frame's end, which is never past the capacity asked for.
  constexpr size_t kFixed = proto::kHeaderBytes + 8;
  uint8_t head[kFixed + kMaxReplyPrefix];
  const size_t headBytes = kFixed + prefixLength;
  size_t got = 0;
  size_t frameEnd = kFixed + static_cast<size_t>(wireCapacity);  // until the header says less
  bool headerKnown = false;
  while (got < frameEnd) {
    iovec iov[2];
    int n = 0;
    if (got < headBytes) iov[n++] = {head + got, std::min(headBytes, frameEnd) - got};
    const size_t outDone = got > headBytes ? got - headBytes : 0;
    if (frameEnd > headBytes) iov[n++] = {static_cast<uint8_t*>(out) + outDone, frameEnd - headBytes - outDone};
    const ssize_t r = ::readv(fd_, iov, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EAGAIN) {
      if (wait_ready(fd_, POLLIN, deadline)) continue;
      fail_connection(Failure::Stalled);
      return false;
    }
    if (r <= 0) {
      fail_connection(Failure::Orderly);
      return false;
    }
    got += static_cast<size_t>(r);
    if (!headerKnown && got >= proto::kHeaderBytes) {
      const auto h = proto::decode_header(head);
      // A reply claiming more output than was asked for is a protocol fault.
      if (!h || h->type != proto::FrameType::ControlReply || h->length - 8 > wireCapacity) {
        fail_connection(Failure::Orderly);
        return false;
      }
      headerKnown = true;
      frameEnd = proto::kHeaderBytes + h->length;
      if (got > frameEnd) {  // bytes beyond the frame: the peer broke the protocol
        fail_connection(Failure::Orderly);
        return false;
      }
    }
  }
  const uint32_t status = proto::get_u32(head + proto::kHeaderBytes);
  const uint32_t count = proto::get_u32(head + proto::kHeaderBytes + 4);
  if (status == proto::kStatusSuccess && prefixLength > 0) {
    // A reply with a prefix carries it whole; the count is of the bytes after it.
    if (frameEnd < headBytes || count > frameEnd - headBytes) {
      fail_connection(Failure::Orderly);
      return false;
    }
    std::memcpy(prefix, head + kFixed, prefixLength);
  } else if (status == proto::kStatusSuccess && outCapacity > 0 && count > frameEnd - kFixed) {
    // With an output buffer the returned count is the bytes the driver put
    // in it: a count beyond those delivered is a protocol fault. (A request
    // with no output buffer, like the FIFO level, returns a count of its own.)
    fail_connection(Failure::Orderly);
    return false;
  }
  if (returned != nullptr) *returned = count;
  return status == proto::kStatusSuccess;
}

DriverConnection::Write DriverConnection::write(const void* data, uint32_t length) noexcept {
  Write w(*this, take_turn(Caller::Request).lock);
  if (fd_ < 0) {
    w.status_ = proto::kErrDeviceNotConnected;
    return w;
  }
  if (length > proto::kMaxInputBytes || (length > 0 && data == nullptr)) {
    w.status_ = proto::kErrInvalidParameter;
    return w;
  }
  const auto deadline = request_deadline();
  if (!send_frame(static_cast<uint8_t>(proto::FrameType::Write), data, length, nullptr, 0, deadline)) {
    w.status_ = proto::kErrDeviceNotConnected;
    return w;
  }
  uint8_t reply[proto::kHeaderBytes + 8];
  if (!read_exact(reply, proto::kHeaderBytes, deadline)) {
    w.status_ = proto::kErrDeviceNotConnected;
    return w;
  }
  const auto h = proto::decode_header(reply);
  if (!h || h->type != proto::FrameType::WriteReply) {
    fail_connection(Failure::Orderly);
    w.status_ = proto::kErrDeviceNotConnected;
    return w;
  }
  if (!read_exact(reply + proto::kHeaderBytes, 8, deadline)) {
    w.status_ = proto::kErrDeviceNotConnected;
    return w;
  }
  w.status_ = proto::get_u32(reply + proto::kHeaderBytes);
  w.count_ = proto::get_u32(reply + proto::kHeaderBytes + 4);
  return w;
}

bool DriverConnection::read_write_completion(uint32_t* status, uint32_t* count,
                                             std::chrono::steady_clock::time_point deadline) noexcept {
  uint8_t frame[proto::kHeaderBytes + 8];
  if (!read_exact(frame, proto::kHeaderBytes, deadline)) return false;
  const auto h = proto::decode_header(frame);
  if (!h || h->type != proto::FrameType::WriteComplete) {
    fail_connection(Failure::Orderly);
    return false;
  }
  if (!read_exact(frame + proto::kHeaderBytes, 8, deadline)) return false;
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
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Rounded up: the wait lasts at least the whole time-out.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX);
    pollfd p{c.fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(ms));
    if (r > 0 || (r < 0 && errno != EINTR)) break;  // readable, hung up or failed: the read tells which
    if (r == 0 && ms == 0) return false;            // still pending
  }
  count_ = 0;
  if (!c.read_write_completion(&status_, &count_, request_deadline())) status_ = proto::kErrDeviceNotConnected;
  return true;
}

void DriverConnection::Write::cancel() noexcept {
  if (!pending() || cancelled_) return;
  cancelled_ = true;
  DriverConnection& c = *connection_;
  if (c.fd_ < 0 || !c.send_frame(static_cast<uint8_t>(proto::FrameType::Cancel), nullptr, 0, nullptr, 0,
                                 request_deadline())) {
    status_ = proto::kErrDeviceNotConnected;
  }
}

void DriverConnection::Write::wait() noexcept {
  if (!pending()) return;
  count_ = 0;
  DriverConnection& c = *connection_;
  // A driver that never completes the cancelled write fails the connection
  // at the deadline, like any request it does not answer.
  if (c.fd_ < 0 || !c.read_write_completion(&status_, &count_, request_deadline())) {
    status_ = proto::kErrDeviceNotConnected;
  }
}

DriverConnection::Write::~Write() {
  if (!lock_.owns_lock()) return;  // moved from
  cancel();
  wait();
}

}  // namespace kavrix::lib
