// The baselines that the simulator's and the library's figures are compared
// with: what two processes and a Unix socket cost with no protocol at all,
// and what copying one FIFO buffer costs.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "socket_peer.hpp"

namespace {

constexpr std::size_t kFifoBuffer = 320000;  // Velmar's FIFO buffer

using kavrix::bench::SocketPeer;

// A 2-byte query and its 64-byte reply.
void BM_RawSocketPingPong(benchmark::State& state) {
  SocketPeer peer(2, 64);
  for (auto _ : state) {
    if (!peer.exchange()) {
      state.SkipWithError("peer gone");
      break;
    }
    benchmark::DoNotOptimize(peer.reply());
  }
}
BENCHMARK(BM_RawSocketPingPong)->UseRealTime();

// state.range(0): the peer's socket send buffer, 0 for the system default.
void BM_RawSocketThroughput320k(benchmark::State& state) {
  SocketPeer peer(8, kFifoBuffer, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!peer.exchange()) {
      state.SkipWithError("peer gone");
      break;
    }
    benchmark::DoNotOptimize(peer.reply());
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
