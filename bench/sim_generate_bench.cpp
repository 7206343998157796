// What the simulated converter costs: one second of conversions at the
// converter's maximum rate, with a new board's signals, produced into the
// FIFO. The daemon's share of a core at 200 kSPS is this time per second.
#include <benchmark/benchmark.h>

#include "board.hpp"

namespace {

using namespace kavrix;
using namespace kavrix::sim;

void BM_SimGenerateOneSecondAt200k(benchmark::State& state) {
  const auto osi = static_cast<uint8_t>(state.range(0));
  Board board({"KX3A0017"}, "bench", kDefaultFifoBytes, false, Clock::now());
  ConfigBytes config{static_cast<uint8_t>(0x10 | osi), 0x01, 0, 0, 0, 0, 0, 0, 0x01, 0x00};
  board.setConfig(config, Clock::now());
  OutputBuffer out;
  std::vector<uint8_t> start(proto::kPacketBytes, 0);
  start[0] = proto::kGroupAdc;
  start[1] = proto::kCmdStart;
  auto t = Clock::now();
  for (auto _ : state) {
    board.control(proto::kIoctlFifoInit, {}, 0, out, t);
    board.control(proto::kIoctlCommand, start, 0, out, t);
    t += std::chrono::seconds(1);
    const auto level = board.control(proto::kIoctlFifoLevel, {}, 0, out, t).returned;
    benchmark::DoNotOptimize(level);
  }
  state.counters["conversions"] = benchmark::Counter(static_cast<double>(200000 >> osi));
}
BENCHMARK(BM_SimGenerateOneSecondAt200k)->Arg(0)->Arg(6)->Unit(benchmark::kMillisecond);

}  // namespace
