// One driver connection: open with exclusive admission, then control
// requests, pipe writes (at once or pending) and cancels until the client
// closes. A removed board fails every later request with
// kErrDeviceNotConnected; the connection stays up until the client closes it.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <vector>

#include "core.hpp"
#include "frame_io.hpp"

namespace kavrix::sim {

using namespace proto;

namespace {

class Session {
 public:
  Session(int fd, Simulator::Core& core) : fd_(fd), core_(core), reader_(fd) {}

  void run() {
    // Room for a whole FIFO read of the usual size (320000 bytes) in the
    // socket: the reply goes out in one go rather than waiting for the
    // client to drain part of it. Best effort: the kernel caps it at
    // net.core.wmem_max.
    constexpr int kSendBufferBytes = 1 << 20;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes);
    Header h;
    std::span<const uint8_t> body;
    if (reader_.next(h, body) != FrameReader::Result::Frame || h.type != FrameType::Open) return;
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) return;
    auto opened = core_.open(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), wake_.get());
    uint8_t status[4];
    put_u32(status, opened.status);
    if (!send_frame(fd_, FrameType::OpenReply, status) || !opened.board) {
      if (opened.board) core_.close(opened.board);
      return;
    }
    board_ = std::move(opened.board);
    serve();
    core_.close(board_);
  }

 private:
  void serve() {
    Header h;
    std::span<const uint8_t> body;
    while (reader_.next(h, body) == FrameReader::Result::Frame) {
      switch (h.type) {
        case FrameType::Control:
          if (!control(body)) return;
          break;
        case FrameType::Write:
          if (!write(body)) return;
          break;
        case FrameType::Cancel: break;  // no write pending: nothing to end
        case FrameType::Wake: break;    // no wait pending: one that crossed its reply
        default: return;                // a second open breaks the protocol
      }
    }
  }

  bool control(std::span<const uint8_t> body) {
    const uint32_t code = get_u32(body.data());
    const uint32_t capacity = get_u32(body.data() + 4);
    if (capacity > kMaxOutputBytes) return false;
    const Outcome o = core_.control(board_, code, body.subspan(8), capacity, out_);
    if (o.waits) return fifoWait(body.subspan(8), capacity);
    return reply(code, o);
  }

  bool reply(uint32_t code, const Outcome& o) {
    uint8_t words[8];
    put_u32(words, o.status);
    put_u32(words + 4, o.returned);
    // A FIFO read's bytes go out of the ring itself, outside the lock; their
    // room is given back once they are sent (or the peer is gone).
    const bool sent = send_frame(fd_, FrameType::ControlReply, words, out_.segments());
    if (code == kIoctlFifoRead || code == kIoctlFifoRunRead || code == kIoctlFifoRunWait) core_.releaseFifoRead(board_);
    out_.clear();
    return sent;
  }

  // The FIFO run wait: sleeps (no CPU, no periodic wake-up) until the board
  // says the answer is due, the time it computed for that, the time-out, a
  // Wake from the client, or a board event on the wake descriptor.
  bool fifoWait(std::span<const uint8_t> in, uint32_t capacity) {
    using namespace std::chrono;
    const uint32_t minBytes = get_u32(in.data());
    const auto deadline = steady_clock::now() + milliseconds(get_u32(in.data() + 4));
    auto phase = Simulator::Core::WaitPhase::Look;
    for (;;) {
      const auto step = core_.fifoWait(board_, phase, minBytes, capacity, out_);
      if (step.answered) return reply(kIoctlFifoRunWait, step.o);
      const auto until = step.at ? std::min(*step.at, deadline) : deadline;
      const auto left = std::max(until - steady_clock::now(), steady_clock::duration::zero());
      const timespec ts{static_cast<time_t>(duration_cast<seconds>(left).count()),
                        static_cast<long>((left % seconds(1)) / nanoseconds(1))};
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      const int n = reader_.hasBuffered() ? 1 : ::ppoll(fds, 2, &ts, nullptr);
      if (n < 0 && errno != EINTR) return false;
      if (n == 0 && steady_clock::now() >= deadline) phase = Simulator::Core::WaitPhase::Answer;
      if (n <= 0) continue;
      if (fds[1].revents != 0) {
        uint64_t v;
        (void)!::read(wake_.get(), &v, sizeof v);
      }
      if (reader_.hasBuffered() || fds[0].revents != 0) {
        Header h;
        std::span<const uint8_t> body;
        if (reader_.next(h, body) != FrameReader::Result::Frame) return false;
        if (h.type == FrameType::Wake) phase = Simulator::Core::WaitPhase::Answer;
        else if (h.type != FrameType::Cancel) return false;  // nothing else may come during a wait
      }
    }
  }

  bool write(std::span<const uint8_t> body) {
    data_.assign(body.begin(), body.end());  // the reader's buffer moves on
    const auto w = core_.write(board_, data_);
    if (!w.pending) return send_words(fd_, FrameType::WriteReply, w.done.status, w.done.returned);
    if (!send_words(fd_, FrameType::WriteReply, kErrIoPending, 0)) return false;
    return awaitPending(w.ms, w.zero);
  }

  // Waits out a pending write: its time, a cancel, or the board's removal.
  bool awaitPending(std::optional<uint32_t> ms, bool zero) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + milliseconds(ms.value_or(0));
    for (;;) {
      int timeout = -1;
      if (ms) {
        const auto left = ceil<milliseconds>(deadline - steady_clock::now()).count();
        timeout = left > 0 ? static_cast<int>(left) : 0;
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      const int n = reader_.hasBuffered() ? 1 : ::poll(fds, 2, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) {
        const Outcome o = core_.completeWrite(board_, data_, zero);
        return send_words(fd_, FrameType::WriteComplete, o.status, o.returned);
      }
      if (fds[1].revents != 0) {
        uint64_t v;
        (void)!::read(wake_.get(), &v, sizeof v);
        if (!core_.present(board_)) return send_words(fd_, FrameType::WriteComplete, kErrDeviceNotConnected, 0);
      }
      if (reader_.hasBuffered() || fds[0].revents != 0) {
        Header h;
        std::span<const uint8_t> body;
        if (reader_.next(h, body) != FrameReader::Result::Frame) return false;
        if (h.type == FrameType::Wake) continue;  // a stray one that crossed an earlier wait's reply
        if (h.type != FrameType::Cancel) return false;
        core_.cancelled(board_);
        return send_words(fd_, FrameType::WriteComplete, kErrOperationAborted, 0);
      }
    }
  }

  int fd_;
  Simulator::Core& core_;
  FrameReader reader_;
  UniqueFd wake_;
  std::shared_ptr<Board> board_;
  OutputBuffer out_;
  std::vector<uint8_t> data_;
};

}  // namespace

void serve_driver_session(int fd, Simulator::Core& core) { Session(fd, core).run(); }

}  // namespace kavrix::sim
