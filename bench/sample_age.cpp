// Sample age: for every conversion delivered by Kavrix_ReadFIFORunWait, the
// time from its conversion (by the simulator's run clock, kavrix-sim stats)
// to the moment the reading loop has it, and the CPU the library and the
// daemon spend on it. One reading thread per board, as a C program would.
//
//   kavrix_sample_age [--boards N] [--latency-ms L] [--seconds S] [--poll-ms P]
//
// --latency-ms: the reader asks for L ms worth of conversions (at least one,
// at most half the FIFO) with a time-out of min(L, 50 ms). --poll-ms P
// instead reads with Kavrix_ReadFIFORun every P ms (the polling baseline).
// Prints one line per run: median, p99 and maximum age, loss, CPU as % of
// one core (library process without the age bookkeeping; daemon), waits
// and CPU per wait. Exit status 0 when nothing was lost.
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include "cpu_time.hpp"
#include "library_loader.hpp"
#include "sim_daemon.hpp"

namespace {

using kavrix::bench::cpu_ns;
using kavrix::bench::LibraryLoader;
using kavrix::bench::schedstat_ns;
using kavrix::bench::SimDaemon;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kConv = 16;
constexpr double kRate = 200000.0;
constexpr std::size_t kBuckets = 200000;  // 1 us each, up to 200 ms; beyond counts in the last

int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

struct BoardResult {
  bool ok = false;
  uint64_t read = 0, holes = 0, dropped = 0, waits = 0;
  int64_t maxAgeNs = 0;
  int64_t checkNs = 0;  // the age bookkeeping's own CPU
  std::vector<uint64_t> ages = std::vector<uint64_t>(kBuckets + 1);
};

std::string serial_of(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "KXAG%04d", i);
  return text;
}

// Every reader has stopped reading but keeps its connection (so that the
// daemon's session threads, and their CPU time, are still there to count)
// until the figures are taken.
struct Measured {
  std::latch readersDone;
  std::latch figuresTaken{1};
};

void read_board(LibraryLoader& lib, const SimDaemon& sim, const std::string& serial, double seconds, double latencyMs,
                double pollMs, Measured& measured, BoardResult& r) {
  struct Arrive {
    Measured& m;
    bool done = false;
    void now() {
      if (done) return;
      done = true;
      m.readersDone.count_down();
      m.figuresTaken.wait();
    }
    ~Arrive() { now(); }
  } arrive{measured};
  const uint8_t index = lib.Kavrix_OpenDeviceByNumber(serial.c_str());
  if (index == KAVRIX_NO_DEVICE) return;
  ADCConfig config{};
  config.Option = 0x10;
  config.Trigger = 0x01;
  config.SamplePeriod = 1;  // capped at 200 kSPS
  KavrixFIFOStatus status{};
  if (lib.Kavrix_ADCSetConfig(index, &config) != 1 || lib.Kavrix_InitFIFO(index) != 1 ||
      lib.Kavrix_ADCStart(index) != 1 || lib.Kavrix_GetFIFOStatus(index, &status) != 1) {
    return;
  }
  const auto run = sim.control({{"cmd", "stats"}, {"serial", serial}})["stats"]["run"];
  if (run.is_null()) return;
  const int64_t startNs = run["startNs"];
  const uint64_t firstIndex = run["firstIndex"];
  const double periodNs = run["periodNs"];

  const uint32_t capacity = status.CapacityBytes;
  const uint32_t minBytes =
      std::clamp<uint32_t>(static_cast<uint32_t>(latencyMs / 1000.0 * kRate) * kConv, kConv, capacity / 2 / kConv * kConv);
  const uint32_t timeoutMs = static_cast<uint32_t>(std::ceil(std::min(latencyMs, 50.0)));
  const uint32_t size = capacity / 2 / kConv * kConv;
  std::vector<uint8_t> buffer(size);
  uint64_t expected = firstIndex;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  bool ok = true;
  auto take = [&](uint32_t got, uint64_t first) {
    const int64_t at = now_ns();
    const int64_t before = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
    r.holes += first - expected;
    const uint64_t n = got / kConv;
    for (uint64_t k = 0; k < n; ++k) {
      const int64_t made = startNs + static_cast<int64_t>(static_cast<double>(first + k - firstIndex) * periodNs);
      const int64_t age = at - made;
      r.maxAgeNs = std::max(r.maxAgeNs, age);
      ++r.ages[std::min<std::size_t>(static_cast<std::size_t>(std::max<int64_t>(age, 0) / 1000), kBuckets)];
    }
    r.read += n;
    expected = first + n;
    r.checkNs += cpu_ns(CLOCK_THREAD_CPUTIME_ID) - before;
  };
  while (ok && Clock::now() < end) {
    uint32_t got = 0;
    uint64_t first = 0;
    if (pollMs > 0) {
      ok = lib.Kavrix_ReadFIFORun(index, buffer.data(), size, &got, &first) == 1;
      if (ok) take(got, first);
      if (ok && got < size) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(pollMs));
    } else {
      ok = lib.Kavrix_ReadFIFORunWait(index, buffer.data(), size, minBytes, timeoutMs, &got, &first, nullptr) == 1;
      if (ok) take(got, first);
    }
    ++r.waits;
  }
  arrive.now();
  ok = ok && lib.Kavrix_ADCStop(index) == 1 && lib.Kavrix_GetFIFOStatus(index, &status) == 1;
  r.dropped = status.Dropped;
  r.ok = ok;
  lib.Kavrix_CloseDevice(index);
}

double percentile(const std::vector<uint64_t>& ages, uint64_t total, double q) {
  const auto want = static_cast<uint64_t>(std::ceil(q * static_cast<double>(total)));
  uint64_t seen = 0;
  for (std::size_t i = 0; i < ages.size(); ++i) {
    seen += ages[i];
    if (seen >= want) return static_cast<double>(i) / 1000.0;  // ms
  }
  return static_cast<double>(kBuckets) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Sample age through Kavrix_ReadFIFORunWait"};
  int boards = 1;
  double latencyMs = 1.0, seconds = 10.0, pollMs = 0.0;
  app.add_option("--boards", boards)->check(CLI::Range(1, 10));
  app.add_option("--latency-ms", latencyMs)->check(CLI::Range(0.25, 1000.0));
  app.add_option("--seconds", seconds)->check(CLI::Range(1.0, 3600.0));
  app.add_option("--poll-ms", pollMs, "read with Kavrix_ReadFIFORun every P ms instead")->check(CLI::Range(0.0, 1000.0));
  CLI11_PARSE(app, argc, argv);
  try {
    std::vector<std::string> args;
    for (int i = 0; i < boards; ++i) args.insert(args.end(), {"--board", serial_of(i)});
    SimDaemon sim(args);
    for (int i = 0; i < boards; ++i) {
      sim.control({{"cmd", "signal"}, {"serial", serial_of(i)}, {"channel", 1}, {"kind", "counter"}});
      // The simulated firmware's signal synthesis is no part of a driver's
      // cost: fixed codes on AN2..AN8 leave the driver's own share.
      for (int channel = 2; channel <= 8; ++channel) {
        sim.control({{"cmd", "code"}, {"serial", serial_of(i)}, {"channel", channel}, {"code", "0x0100"}});
      }
    }
    ::setenv("KAVRIX_LOG", "", 1);  // no log: each wait would write two lines
    LibraryLoader lib(sim.runtimeDir() + "-work");
    std::vector<BoardResult> results(static_cast<std::size_t>(boards));
    Measured measured{std::latch(boards)};
    const int64_t lib0 = cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
    const int64_t daemon0 = schedstat_ns(sim.pid());
    const auto wall0 = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < boards; ++i) {
      threads.emplace_back([&, i] {
        read_board(lib, sim, serial_of(i), seconds, latencyMs, pollMs, measured, results[static_cast<std::size_t>(i)]);
      });
    }
    measured.readersDone.wait();
    const double wallNs = std::chrono::duration<double, std::nano>(Clock::now() - wall0).count();
    int64_t libNs = cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - lib0;
    const int64_t daemonNs = schedstat_ns(sim.pid()) - daemon0;
    measured.figuresTaken.count_down();
    for (auto& t : threads) t.join();

    BoardResult all;
    bool ok = true;
    for (const BoardResult& r : results) {
      ok = ok && r.ok;
      all.read += r.read;
      all.holes += r.holes;
      all.dropped += r.dropped;
      all.waits += r.waits;
      all.maxAgeNs = std::max(all.maxAgeNs, r.maxAgeNs);
      libNs -= r.checkNs;
      for (std::size_t i = 0; i < all.ages.size(); ++i) all.ages[i] += r.ages[i];
    }
    const double libPct = 100.0 * static_cast<double>(libNs) / wallNs;
    const double daemonPct = 100.0 * static_cast<double>(daemonNs) / wallNs;
    std::printf(
        "boards %d %s %.2f ms: read %llu lost %llu (holes %llu) | age median %.3f ms p99 %.3f ms max %.3f ms | "
        "cpu library %.2f %% daemon %.2f %% of one core | waits %llu, %.1f us cpu per wait\n",
        boards, pollMs > 0 ? "poll" : "latency", pollMs > 0 ? pollMs : latencyMs,
        static_cast<unsigned long long>(all.read), static_cast<unsigned long long>(all.dropped),
        static_cast<unsigned long long>(all.holes), percentile(all.ages, all.read, 0.5),
        percentile(all.ages, all.read, 0.99), static_cast<double>(all.maxAgeNs) / 1e6, libPct, daemonPct,
        static_cast<unsigned long long>(all.waits),
        all.waits > 0 ? static_cast<double>(libNs + daemonNs) / 1000.0 / static_cast<double>(all.waits) : 0.0);
    return ok && all.dropped == 0 && all.holes == 0 ? 0 : 3;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kavrix_sample_age: %s\n", e.what());
    return 1;
  }
}
