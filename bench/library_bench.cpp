// The library's command path against kavrix-simd, in the same binary as the
// raw-socket baselines so that ratios compare figures of one run: an
// Kavrix_ADCRead round trip (against BM_RawSocketPingPong) and one
// 320000-byte Kavrix_ReadFIFO (against BM_RawSocketThroughput320k). Every
// call writes its trace lines to KavrixIO.log, as in use.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "KavrixIO.h"
#include "kavrix/driver_protocol.hpp"
#include "library_loader.hpp"
#include "sim_daemon.hpp"

namespace {

using kavrix::bench::SimDaemon;

constexpr uint32_t kFifoBuffer = 320000;  // Velmar's FIFO buffer

// libKavrixIO.so loaded once the daemon serves (its constructor reads
// XDG_RUNTIME_DIR and enumerates), with the board opened.
struct LoadedLibrary {
  explicit LoadedLibrary(const SimDaemon& sim) : api(sim.runtimeDir() + "-work"), index(api.open_first()) {}
  ~LoadedLibrary() { api.Kavrix_CloseDevice(index); }
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  kavrix::bench::LibraryLoader api;
  uint8_t index;
};

void BM_LibADCRead(benchmark::State& state) {
  SimDaemon sim;
  LoadedLibrary lib(sim);
  uint16_t codes[8];
  for (auto _ : state) {
    if (lib.api.Kavrix_ADCRead(lib.index, codes) != 1) {
      state.SkipWithError("Kavrix_ADCRead failed");
      break;
    }
    benchmark::DoNotOptimize(codes);
  }
}
BENCHMARK(BM_LibADCRead)->UseRealTime();

// Each iteration is one Kavrix_ReadFIFO that returns a full 320000 bytes,
// back to back like the raw exchange it is compared with: the board samples
// (at 200 kSPS) until its FIFO holds every iteration's bytes, untimed, and
// stops before the timed reads. One untimed read first takes the driver's
// first-touch costs out of the figure.
constexpr int kFifoReads = 25;

// A daemon whose board can hold every read of one run.
std::unique_ptr<SimDaemon> fifo_daemon() {
  auto sim = std::make_unique<SimDaemon>(std::vector<std::string>{"--fifo-bytes", std::to_string((kFifoReads + 1) * kFifoBuffer)});
  sim->control({{"cmd", "set"}, {"serial", kavrix::bench::kDefaultSerial},
                {"config", "1001000000000000010000000000000000000000"}});  // periodic, 5 us: 200 kSPS
  return sim;
}

// One 320000-byte read by `read` (the FIFO read, or the run read) per
// iteration, from a FIFO filled beforehand: the first read is not timed.
template <class Read>
void lib_fifo_reads(benchmark::State& state, Read read) {
  const auto sim = fifo_daemon();
  LoadedLibrary lib(*sim);
  std::vector<uint8_t> buffer(kFifoBuffer);
  if (lib.api.Kavrix_InitFIFO(lib.index) != 1 || lib.api.Kavrix_ADCStart(lib.index) != 1) {
    state.SkipWithError("cannot start sampling");
    return;
  }
  uint32_t level = 0;
  while (lib.api.Kavrix_GetFIFOLeft(lib.index, &level) == 1 && level < (kFifoReads + 1) * kFifoBuffer) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  lib.api.Kavrix_ADCStop(lib.index);
  if (read(lib, buffer) != kFifoBuffer) {
    state.SkipWithError("short read");
    return;
  }
  for (auto _ : state) {
    if (read(lib, buffer) != kFifoBuffer) {
      state.SkipWithError("short read");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFifoBuffer));
}

void BM_LibReadFIFO320k(benchmark::State& state) {
  lib_fifo_reads(state, [](LoadedLibrary& lib, std::vector<uint8_t>& buffer) {
    uint32_t got = 0;
    return lib.api.Kavrix_ReadFIFO(lib.index, buffer.data(), kFifoBuffer, &got) == 1 ? got : 0u;
  });
}
BENCHMARK(BM_LibReadFIFO320k)->UseRealTime()->Iterations(kFifoReads);

void BM_LibReadFIFORun320k(benchmark::State& state) {
  lib_fifo_reads(state, [](LoadedLibrary& lib, std::vector<uint8_t>& buffer) {
    uint32_t got = 0;
    uint64_t first = 0;
    return lib.api.Kavrix_ReadFIFORun(lib.index, buffer.data(), kFifoBuffer, &got, &first) == 1 ? got : 0u;
  });
}
BENCHMARK(BM_LibReadFIFORun320k)->UseRealTime()->Iterations(kFifoReads);

// The same reads by a bare protocol client with no library around it: what
// the driver itself costs, so that the library's own share shows.
class RawDriverClient {
 public:
  explicit RawDriverClient(const SimDaemon& sim) {
    namespace p = kavrix::proto;
    const std::string path = sim.runtimeDir() + "/" + std::string(p::kDriverSocketName);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    const std::string_view dev = kavrix::bench::kDefaultPath;
    std::vector<uint8_t> open(p::kHeaderBytes);
    p::encode_header(open.data(), {static_cast<uint32_t>(dev.size()), p::FrameType::Open});
    open.insert(open.end(), dev.begin(), dev.end());
    uint8_t reply[p::kHeaderBytes + 4];
    if (!send(open.data(), open.size()) || !recv(reply, sizeof reply) || p::get_u32(reply + 8) != 0) {
      throw std::runtime_error("open");
    }
  }
  ~RawDriverClient() { ::close(fd_); }
  RawDriverClient(const RawDriverClient&) = delete;
  RawDriverClient& operator=(const RawDriverClient&) = delete;

  // A bare control request; returns the returned count, or -1.
  int64_t control(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t capacity) {
    namespace p = kavrix::proto;
    uint8_t frame[p::kHeaderBytes + 8 + p::kPacketBytes];
    p::encode_header(frame, {8 + inLength, p::FrameType::Control});
    p::put_u32(frame + 8, code);
    p::put_u32(frame + 12, capacity);
    if (inLength > 0) std::memcpy(frame + 16, in, inLength);
    uint8_t head[p::kHeaderBytes + 8];
    if (!send(frame, 16 + inLength) || !recv(head, sizeof head)) return -1;
    const uint32_t bytes = p::get_u32(head) - 8;
    if (p::get_u32(head + 8) != 0 || bytes > capacity || !recv(out, bytes)) return -1;
    return p::get_u32(head + 12);
  }

 private:
  bool send(const void* data, size_t n) { return ::send(fd_, data, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n); }
  bool recv(void* data, size_t n) { return n == 0 || ::recv(fd_, data, n, MSG_WAITALL) == static_cast<ssize_t>(n); }
  int fd_ = -1;
};

void BM_RawDriverReadFIFO320k(benchmark::State& state) {
  namespace p = kavrix::proto;
  const auto sim = fifo_daemon();
  RawDriverClient client(*sim);
  std::vector<uint8_t> buffer(kFifoBuffer);
  const uint8_t start[p::kPacketBytes] = {p::kGroupAdc, p::kCmdStart};
  const uint8_t stop[p::kPacketBytes] = {p::kGroupAdc, p::kCmdStop};
  client.control(p::kIoctlCommand, start, sizeof start, nullptr, 0);
  while (client.control(p::kIoctlFifoLevel, nullptr, 0, nullptr, 0) < (kFifoReads + 1) * int64_t{kFifoBuffer}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  client.control(p::kIoctlCommand, stop, sizeof stop, nullptr, 0);
  client.control(p::kIoctlFifoRead, nullptr, 0, buffer.data(), kFifoBuffer);
  for (auto _ : state) {
    if (client.control(p::kIoctlFifoRead, nullptr, 0, buffer.data(), kFifoBuffer) != kFifoBuffer) {
      state.SkipWithError("short FIFO read");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFifoBuffer));
}
BENCHMARK(BM_RawDriverReadFIFO320k)->UseRealTime()->Iterations(kFifoReads);

}  // namespace
