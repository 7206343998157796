// The simulator over its driver socket, measured from a client process:
// one query round trip, and draining a full 320000-byte FIFO read.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kavrix/driver_protocol.hpp"
#include "sim_daemon.hpp"

namespace {

using namespace kavrix::proto;
using kavrix::bench::SimDaemon;

constexpr uint32_t kFifoBuffer = 320000;

// A client of the driver protocol with reply buffers of its own, so the
// loop measures the socket and the driver, not allocation.
class Client {
 public:
  explicit Client(const SimDaemon& sim) {
    const std::string path = sim.runtimeDir() + "/" + std::string(kDriverSocketName);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect failed");
    const std::string_view dev = kavrix::bench::kDefaultPath;
    uint8_t frame[kHeaderBytes + 256];
    encode_header(frame, {static_cast<uint32_t>(dev.size()), FrameType::Open});
    std::memcpy(frame + kHeaderBytes, dev.data(), dev.size());
    uint8_t reply[kHeaderBytes + 4];
    if (!send(frame, kHeaderBytes + dev.size()) || !recv(reply, sizeof reply) || get_u32(reply + 8) != 0)
      throw std::runtime_error("open failed");
  }
  ~Client() { ::close(fd_); }

  // One control request; the output lands in out. Returns the returned count.
  uint32_t control(uint32_t code, const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t capacity) {
    uint8_t frame[kHeaderBytes + 8 + 64];
    encode_header(frame, {8 + inLen, FrameType::Control});
    put_u32(frame + 8, code);
    put_u32(frame + 12, capacity);
    std::memcpy(frame + 16, in, inLen);
    uint8_t head[kHeaderBytes + 8];
    if (!send(frame, 16 + inLen) || !recv(head, sizeof head)) throw std::runtime_error("driver gone");
    const uint32_t bytes = get_u32(head) - 8;
    if (get_u32(head + 8) != 0 || bytes > capacity || !recv(out, bytes)) throw std::runtime_error("request failed");
    return get_u32(head + 12);
  }

 private:
  bool send(const uint8_t* p, std::size_t n) { return ::send(fd_, p, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n); }
  bool recv(uint8_t* p, std::size_t n) { return n == 0 || ::recv(fd_, p, n, MSG_WAITALL) == static_cast<ssize_t>(n); }
  int fd_ = -1;
};

void BM_SimQueryRoundTrip(benchmark::State& state) {
  SimDaemon sim;
  Client client(sim);
  const uint8_t query[2] = {kGroupAdc, kCmdGetConfig};
  uint8_t reply[kPacketBytes];
  for (auto _ : state) {
    client.control(kIoctlQuery, query, sizeof query, reply, sizeof reply);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_SimQueryRoundTrip)->UseRealTime();

// Each iteration reads one full 320000-byte buffer; waiting for the board
// to fill it (at 200 kSPS) is not timed.
void BM_SimFifoDrain320k(benchmark::State& state) {
  SimDaemon sim;
  sim.control({{"cmd", "set"}, {"serial", kavrix::bench::kDefaultSerial},
               {"config", "1001000000000000010000000000000000000000"}});  // 200 kSPS
  Client client(sim);
  std::vector<uint8_t> buf(kFifoBuffer);
  const uint8_t start[kPacketBytes] = {kGroupAdc, kCmdStart};
  client.control(kIoctlCommand, start, sizeof start, nullptr, 0);
  for (auto _ : state) {
    state.PauseTiming();
    while (client.control(kIoctlFifoLevel, nullptr, 0, nullptr, 0) < kFifoBuffer)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    state.ResumeTiming();
    if (client.control(kIoctlFifoRead, nullptr, 0, buf.data(), kFifoBuffer) != kFifoBuffer) {
      state.SkipWithError("short read");
      break;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFifoBuffer));
}
BENCHMARK(BM_SimFifoDrain320k)->UseRealTime()->Iterations(30);

}  // namespace
