// The baselines that the simulator's and the library's figures are compared
// with: what two processes and a Unix socket cost with no protocol at all,
// and what copying one FIFO buffer costs.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kFifoBuffer = 320000;  // Velmar's FIFO buffer

bool send_all(int fd, const void* p, std::size_t n) {
  auto* b = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t k = ::send(fd, b, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    b += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

bool recv_all(int fd, void* p, std::size_t n) {
  return ::recv(fd, p, n, MSG_WAITALL) == static_cast<ssize_t>(n);
}

// A peer process on a socket pair: for every request of `requestBytes` it
// answers `replyBytes`, until the socket closes. `sendBufferBytes` > 0 asks
// for that socket send buffer on the peer's side, as the driver does.
class Peer {
 public:
  Peer(std::size_t requestBytes, std::size_t replyBytes, int sendBufferBytes = 0) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(sv[0]);
      if (sendBufferBytes > 0) ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &sendBufferBytes, sizeof sendBufferBytes);
      std::vector<char> req(requestBytes), reply(replyBytes, 'r');
      while (recv_all(sv[1], req.data(), req.size()) && send_all(sv[1], reply.data(), reply.size())) {
      }
      ::_exit(0);
    }
    ::close(sv[1]);
    fd_ = sv[0];
  }
  ~Peer() {
    ::close(fd_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
};

void BM_RawSocketPingPong(benchmark::State& state) {
  Peer peer(2, 64);
  char req[2] = {char(0x86), 0x13}, reply[64];
  for (auto _ : state) {
    if (!send_all(peer.fd(), req, sizeof req) || !recv_all(peer.fd(), reply, sizeof reply)) {
      state.SkipWithError("peer gone");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_RawSocketPingPong)->UseRealTime();

// state.range(0): the peer's socket send buffer, 0 for the system default.
void BM_RawSocketThroughput320k(benchmark::State& state) {
  Peer peer(8, kFifoBuffer, static_cast<int>(state.range(0)));
  char req[8] = {};
  std::vector<char> buf(kFifoBuffer);
  for (auto _ : state) {
    if (!send_all(peer.fd(), req, sizeof req) || !recv_all(peer.fd(), buf.data(), buf.size())) {
      state.SkipWithError("peer gone");
      break;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFifoBuffer));
}
// Default buffer, and the 1 MiB the driver asks for on its connections.
BENCHMARK(BM_RawSocketThroughput320k)->Arg(0)->Arg(1 << 20)->UseRealTime();

void BM_Memcpy320k(benchmark::State& state) {
  std::vector<char> src(kFifoBuffer, 's'), dst(kFifoBuffer);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kFifoBuffer);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFifoBuffer));
}
BENCHMARK(BM_Memcpy320k);

}  // namespace
