// What each file writer costs the recorder, without the board and the
// reading in front of it: 60 s of one board at 200 kSPS (AN1..AN8), as
// the reader hands it on (a 100 ms run of 20000 conversions at the start of
// the warm ring each time, a flush every second), against write(2) of the
// same bytes to a file in the same directory. The figure is the writer
// thread's CPU time (Google Benchmark's CPU column), which the load of the
// machine does not inflate; KAVRIX_BENCH_DIR names the directory (/tmp by
// default).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kavrix/acq/formats.hpp"

namespace {

using namespace kavrix::acq;

constexpr uint64_t kRate = 200000;
constexpr uint64_t kBlockRows = kRate / 10;
constexpr int kSeconds = 60;

std::string bench_path(const char* name) {
  const char* dir = std::getenv("KAVRIX_BENCH_DIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/kavrix-sink-bench-" + std::to_string(::getpid()) + name;
}

// The codes of one run: AN1 counts, the rest hold a level.
std::vector<int16_t> block_codes() {
  std::vector<int16_t> codes(kBlockRows * kChannels);
  for (uint64_t i = 0; i < kBlockRows; ++i)
    for (int c = 0; c < kChannels; ++c) codes[i * kChannels + c] = static_cast<int16_t>(c == 0 ? i : 1000 * c);
  return codes;
}

BoardMeta board_meta() {
  BoardMeta m;
  m.serial = "KX3A0017";
  m.rateHz = kRate;
  m.voltsPerCode = 10.0 / 32768;
  m.rangeV = 10;
  for (int c = 0; c < kChannels; ++c) m.channels.push_back(c);
  return m;
}

// One recording per iteration: begin, 600 runs with a flush every 10, finish.
void record(benchmark::State& state, const std::function<std::unique_ptr<Sink>(const std::string&)>& make,
            const char* suffix) {
  const std::vector<int16_t> codes = block_codes();
  const std::string path = bench_path(suffix);
  for (auto _ : state) {
    auto sink = make(path);
    sink->begin({board_meta()});
    for (uint64_t b = 0; b < kSeconds * 10; ++b) {
      sink->block(0, {"KX3A0017", b * kBlockRows, kBlockRows, codes, 10.0 / 32768, 0});
      if (b % 10 == 9) sink->flush();
    }
    sink->finish({BoardTotals{kSeconds * kRate, {}}}, FileEnd::Complete);
    state.PauseTiming();
    sink.reset();
    ::unlink(path.c_str());
    ::unlink((path + ".json").c_str());
    state.ResumeTiming();
  }
  state.counters["seconds_recorded"] = kSeconds;
}

void BM_Hdf5Sink60sAt200k(benchmark::State& state) {
  record(state, [](const std::string& p) { return make_hdf5_sink(p, ExistingFile::Replace); }, ".h5");
}
BENCHMARK(BM_Hdf5Sink60sAt200k)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_BinSink60sAt200k(benchmark::State& state) {
  record(state, [](const std::string& p) { return make_bin_sink(std::make_unique<OutputFile>(p, ExistingFile::Replace)); }, ".bin");
}
BENCHMARK(BM_BinSink60sAt200k)->Unit(benchmark::kMillisecond)->Iterations(1);

// The bin writer's flush after hours of recording: the history (ten runs a
// second, as the reader hands them on; one row each, since the sidecar's
// cost grows with the runs, not their rows) is fed first, without a board,
// then each iteration is one more second: ten runs and the flush. Flat from
// hour 1 to hour 24 when the flush costs nothing per run already recorded.
void BM_BinSinkSecondAfterHours(benchmark::State& state) {
  const auto hours = static_cast<uint64_t>(state.range(0));
  const std::vector<int16_t> row(kChannels, 1);
  const std::string path = bench_path(".hours.bin");
  auto sink = make_bin_sink(std::make_unique<OutputFile>(path, ExistingFile::Replace));
  sink->begin({board_meta()});
  uint64_t index = 0;
  const auto second = [&] {
    for (int r = 0; r < 10; ++r, index += kBlockRows)
      sink->block(0, {"KX3A0017", index, 1, row, 10.0 / 32768, static_cast<int64_t>(index) * 5000});
  };
  for (uint64_t s = 0; s < hours * 3600; ++s) {
    second();
    if (s % 60 == 59) sink->flush();
  }
  sink->flush();
  for (auto _ : state) {
    second();
    sink->flush();
  }
  state.counters["host_time_rows"] = static_cast<double>(index / kBlockRows);
  sink.reset();  // unfinished, as if killed: its files go below
  for (const char* s : {"", ".json", ".jsonl"}) ::unlink((path + s).c_str());
}
BENCHMARK(BM_BinSinkSecondAfterHours)->Arg(1)->Arg(24)->Unit(benchmark::kMicrosecond)->Iterations(300);

// The bare loop's share: write(2) of every run.
void BM_Write60sAt200k(benchmark::State& state) {
  const std::vector<int16_t> codes = block_codes();
  const std::string path = bench_path(".raw");
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (uint64_t b = 0; b < kSeconds * 10; ++b) {
      const auto* p = reinterpret_cast<const uint8_t*>(codes.data());
      std::size_t left = codes.size() * sizeof(int16_t);
      while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n <= 0) {
          state.SkipWithError("write failed");
          break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
      }
    }
    ::close(fd);
    state.PauseTiming();
    ::unlink(path.c_str());
    state.ResumeTiming();
  }
  state.counters["seconds_recorded"] = kSeconds;
}
BENCHMARK(BM_Write60sAt200k)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
