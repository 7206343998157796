// The library's command path against kavrix-simd, in the same binary as the
// raw-socket baselines so that ratios compare figures of one run: an
// Kavrix_ADCRead round trip (against BM_RawSocketPingPong) and one
// 320000-byte Kavrix_ReadFIFO (against BM_RawSocketThroughput320k). Every
// call writes its trace lines to KavrixIO.log, as in use.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "KavrixIO.h"
#include "cpu_time.hpp"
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

// The run read against the FIFO read op for op, on one board whose FIFO
// holds every read: the two alternate (which goes first alternates too), so
// both see the same load and the same ring. Each op's wall time and CPU
// time (this thread's plus the daemon's, from its threads' schedstat, in ns)
// are kept, and the medians compared.
constexpr int kReadPairs = 25;

int64_t thread_cpu_ns() { return kavrix::bench::cpu_ns(CLOCK_THREAD_CPUTIME_ID); }
using kavrix::bench::schedstat_ns;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void BM_ReadFIFORunVsReadFIFO320k(benchmark::State& state) {
  SimDaemon sim({"--fifo-bytes", std::to_string((2 * kReadPairs + 1) * kFifoBuffer)});
  sim.control({{"cmd", "set"}, {"serial", kavrix::bench::kDefaultSerial},
               {"config", "1001000000000000010000000000000000000000"}});  // periodic, 5 us: 200 kSPS
  LoadedLibrary lib(sim);
  std::vector<uint8_t> buffer(kFifoBuffer);
  if (lib.api.Kavrix_InitFIFO(lib.index) != 1 || lib.api.Kavrix_ADCStart(lib.index) != 1) {
    state.SkipWithError("cannot start sampling");
    return;
  }
  uint32_t level = 0;
  while (lib.api.Kavrix_GetFIFOLeft(lib.index, &level) == 1 && level < (2 * kReadPairs + 1) * kFifoBuffer) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  lib.api.Kavrix_ADCStop(lib.index);
  uint32_t got = 0;
  uint64_t first = 0;
  lib.api.Kavrix_ReadFIFO(lib.index, buffer.data(), kFifoBuffer, &got);  // first-touch costs, untimed
  std::vector<double> wall[2], cpu[2];  // [0] FIFO read, [1] run read
  auto timed = [&](int which) {
    const int64_t daemon0 = schedstat_ns(sim.pid()), cpu0 = thread_cpu_ns();
    const auto t0 = std::chrono::steady_clock::now();
    const uint8_t ok = which == 0 ? lib.api.Kavrix_ReadFIFO(lib.index, buffer.data(), kFifoBuffer, &got)
                                  : lib.api.Kavrix_ReadFIFORun(lib.index, buffer.data(), kFifoBuffer, &got, &first);
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    const int64_t ownNs = thread_cpu_ns() - cpu0;  // before reading the daemon's figure, which costs CPU too
    const int64_t cpuNs = ownNs + schedstat_ns(sim.pid()) - daemon0;
    if (ok != 1 || got != kFifoBuffer) return -1.0;
    wall[which].push_back(us);
    cpu[which].push_back(static_cast<double>(cpuNs) / 1e3);
    return us;
  };
  int pair = 0;
  for (auto _ : state) {
    const int a = pair++ % 2;
    const double first_us = timed(a), second_us = timed(1 - a);
    if (first_us < 0 || second_us < 0) {
      state.SkipWithError("short read");
      break;
    }
    state.SetIterationTime((first_us + second_us) / 1e6);
  }
  if (wall[0].empty() || wall[1].empty()) return;
  state.counters["fifo_p50_us"] = median(wall[0]);
  state.counters["run_p50_us"] = median(wall[1]);
  state.counters["ratio_p50"] = median(wall[1]) / median(wall[0]);
  state.counters["fifo_cpu_p50_us"] = median(cpu[0]);
  state.counters["run_cpu_p50_us"] = median(cpu[1]);
  state.counters["ratio_cpu_p50"] = median(cpu[1]) / median(cpu[0]);
}
BENCHMARK(BM_ReadFIFORunVsReadFIFO320k)->UseManualTime()->Iterations(kReadPairs);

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
