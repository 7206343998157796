// kavrix_soak: streams the simulated board at the converter's maximum,
// 200 kSPS (3.2 MB/s), through libKavrixIO.so and kavrix-simd, and checks
// every conversion. AN1 carries the board's conversion counter, so a missing
// conversion shows as a gap, across read boundaries too.
//
//   kavrix_soak                        60 s, 320000-byte reads every 100 ms: no loss allowed
//   kavrix_soak --seconds 3            the short run CI makes
//   kavrix_soak --period-ms 500 --expect-overflow
//                                      the dialog's pace: the FIFO overflows, and the
//                                      simulator must count what the reader misses
//   kavrix_soak --boards 10            ten boards, one reader process each, reading
//                                      runs (Kavrix_ReadFIFORun): nothing dropped
//
// Prints what it read, the gaps, the simulator's FIFO figures and the CPU
// time of the library (this process, minus the checking) and of the daemon
// per second of streaming. Exit status 0 when the run met its expectation.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "library_loader.hpp"
#include "sim_daemon.hpp"
#include "soak_boards.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kReadBytes = 320000;  // the dialog's FIFO buffer
constexpr uint32_t kConversionBytes = 16;

double seconds_of(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9; }

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return seconds_of(t);
}

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// User plus system time of another process, from /proc/<pid>/stat.
double other_process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');  // the command name may hold blanks
  if (close == std::string::npos) return 0.0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Follows AN1's counter through the stream.
class CounterCheck {
 public:
  void check(const uint8_t* data, uint32_t bytes) {
    if (bytes % kConversionBytes != 0) ++partialReads_;
    for (uint32_t at = 0; at + kConversionBytes <= bytes; at += kConversionBytes) {
      const uint16_t value = static_cast<uint16_t>(data[at] | data[at + 1] << 8);
      if (started_ && value != next_) {
        ++gaps_;
        missing_ += static_cast<uint16_t>(value - next_);  // modulo 2^16, as the counter wraps
      }
      if (!started_) first_ = value;
      started_ = true;
      next_ = static_cast<uint16_t>(value + 1);
      ++conversions_;
    }
  }
  uint64_t conversions() const { return conversions_; }
  uint64_t gaps() const { return gaps_; }
  uint64_t missing() const { return missing_; }
  uint64_t partialReads() const { return partialReads_; }
  // Conversions dropped after the last one read, modulo 2^16: the counter
  // of the conversion that would come next is the first one's plus all the
  // board produced (the first conversion of a run always finds room).
  uint16_t trailing(uint64_t produced) const {
    return started_ ? static_cast<uint16_t>(first_ + produced - next_) : 0;
  }

 private:
  bool started_ = false;
  uint16_t first_ = 0;
  uint16_t next_ = 0;
  uint64_t conversions_ = 0, gaps_ = 0, missing_ = 0, partialReads_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Streams the simulated board at 200 kSPS through libKavrixIO.so and checks every conversion"};
  double seconds = 60.0;
  unsigned periodMs = 100;
  bool expectOverflow = false;
  std::size_t fifoBytes = 0;
  double maxCpuPercent = 0.0;
  app.add_option("--seconds", seconds, "streaming time (default 60)")->check(CLI::PositiveNumber);
  app.add_option("--period-ms", periodMs, "one 320000-byte read every so many ms (default 100)")
      ->check(CLI::Range(1u, 10000u));
  app.add_option("--fifo-bytes", fifoBytes, "the driver's FIFO capacity (default: the daemon's, 8 MiB)");
  app.add_flag("--expect-overflow", expectOverflow,
               "the reader is too slow: succeed when every loss was counted by the simulator");
  app.add_option("--max-cpu-percent", maxCpuPercent,
                 "fail when library plus daemon use more of one core than this while streaming");
  int boards = 1;
  app.add_option("--boards", boards, "boards, one reader process each, reading runs (default 1: the single-board soak)")
      ->check(CLI::Range(1, 10));
  bool fixedInputs = false;
  app.add_flag("--fixed-inputs", fixedInputs,
               "with --boards: AN2..AN8 carry fixed codes (the daemon's figure without signal synthesis)");
  CLI11_PARSE(app, argc, argv);
  if (boards > 1) {
    try {
      return kavrix::bench::soak_boards(boards, seconds, periodMs, fixedInputs);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kavrix_soak: %s\n", e.what());
      return 1;
    }
  }

  try {
    std::vector<std::string> daemonArgs;
    if (fifoBytes != 0) daemonArgs = {"--fifo-bytes", std::to_string(fifoBytes)};
    kavrix::bench::SimDaemon sim(daemonArgs);
    const std::string serial = kavrix::bench::kDefaultSerial;
    sim.control({{"cmd", "signal"}, {"serial", serial}, {"channel", 1}, {"kind", "counter"}});
    kavrix::bench::LibraryLoader lib(sim.runtimeDir() + "-work");
    const uint8_t index = lib.open_first();

    ADCConfig config{};
    config.Option = 0x10;       // +/-10 V, period in us, no oversampling
    config.Trigger = 0x01;      // periodic
    config.SamplePeriod = 1;    // capped at the converter's 200 kSPS
    if (lib.Kavrix_ADCSetConfig(index, &config) != 1 || lib.Kavrix_InitFIFO(index) != 1 ||
        lib.Kavrix_ADCStart(index) != 1) {
      std::fprintf(stderr, "kavrix_soak: cannot start sampling\n");
      return 1;
    }

    std::vector<uint8_t> buffer(kReadBytes);
    CounterCheck counter;
    uint64_t reads = 0, failedReads = 0, bytes = 0;
    double checkCpu = 0.0;
    auto read_once = [&] {
      uint32_t got = 0;
      if (lib.Kavrix_ReadFIFO(index, buffer.data(), kReadBytes, &got) != 1) {
        ++failedReads;
        return 0u;
      }
      ++reads;
      bytes += got;
      const double before = thread_cpu_seconds();
      counter.check(buffer.data(), got);
      checkCpu += thread_cpu_seconds() - before;
      return got;
    };

    const double cpuStart = process_cpu_seconds();
    const double daemonStart = other_process_cpu_seconds(sim.pid());
    const auto start = Clock::now();
    const auto period = std::chrono::milliseconds(periodMs);
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // A fixed schedule: a late tick is followed at once by the next one.
    for (auto tick = start + period; tick <= end; tick += period) {
      std::this_thread::sleep_until(tick);
      read_once();
    }
    const double streamed = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t streamReads = reads, streamBytes = bytes;
    const double cpu = process_cpu_seconds() - cpuStart - checkCpu;
    const double daemonCpu = other_process_cpu_seconds(sim.pid()) - daemonStart;

    lib.Kavrix_ADCStop(index);
    while (read_once() > 0) {
    }
    const auto stats = sim.control({{"cmd", "stats"}, {"serial", serial}})["stats"];
    const uint64_t overflow = stats["fifo"]["overflow"].get<uint64_t>();
    const uint64_t stored = stats["conversions"].get<uint64_t>();
    const uint64_t produced = stats["produced"].get<uint64_t>();
    lib.Kavrix_CloseDevice(index);

    const double cpuPercent = 100.0 * (cpu + daemonCpu) / streamed;
    std::printf("streamed %.1f s, %u-byte reads every %u ms: %llu reads, %.1f MB, %.3f MB/s; "
                "after the stop %llu reads drained %.1f MB; %llu reads failed\n",
                streamed, kReadBytes, periodMs, static_cast<unsigned long long>(streamReads),
                static_cast<double>(streamBytes) / 1e6, static_cast<double>(streamBytes) / 1e6 / streamed,
                static_cast<unsigned long long>(reads - streamReads), static_cast<double>(bytes - streamBytes) / 1e6,
                static_cast<unsigned long long>(failedReads));
    std::printf("conversions read %llu, stored by the board %llu; gaps %llu (%llu conversions missing, modulo 65536); "
                "partial conversions %llu\n",
                static_cast<unsigned long long>(counter.conversions()), static_cast<unsigned long long>(stored),
                static_cast<unsigned long long>(counter.gaps()), static_cast<unsigned long long>(counter.missing()),
                static_cast<unsigned long long>(counter.partialReads()));
    // Every conversion the counter skipped, the holes between reads and the
    // end's, against what the simulator counted as overflow (modulo 2^16).
    const uint16_t trailing = counter.trailing(produced);
    const auto missingMod = static_cast<uint16_t>(counter.missing() + trailing);
    const auto overflowMod = static_cast<uint16_t>(overflow / kConversionBytes);
    std::printf("FIFO overflow counted by the simulator: %llu bytes (%llu conversions); after the last conversion "
                "read %u more were dropped; missing modulo 65536 %u, overflow modulo 65536 %u\n",
                static_cast<unsigned long long>(overflow), static_cast<unsigned long long>(overflow / kConversionBytes),
                static_cast<unsigned>(trailing), static_cast<unsigned>(missingMod), static_cast<unsigned>(overflowMod));
    std::printf("CPU per second of streaming: library %.3f%%, daemon %.3f%%, together %.3f%% of one core "
                "(checking the stream, %.3f%%, not counted)\n",
                100.0 * cpu / streamed, 100.0 * daemonCpu / streamed, cpuPercent, 100.0 * checkCpu / streamed);

    // Nothing may be lost between the FIFO and the reader, ever; losses at
    // the FIFO are allowed only when the reader is too slow, and then the
    // simulator must have counted them.
    bool ok = failedReads == 0 && counter.partialReads() == 0 && counter.conversions() == stored &&
              overflow % kConversionBytes == 0 && missingMod == overflowMod;
    if (expectOverflow) {
      ok = ok && overflow > 0 && counter.gaps() > 0;
    } else {
      ok = ok && overflow == 0 && counter.gaps() == 0;
    }
    if (maxCpuPercent > 0.0 && cpuPercent > maxCpuPercent) {
      std::printf("CPU above the limit of %.3f%%\n", maxCpuPercent);
      ok = false;
    }
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kavrix_soak: %s\n", e.what());
    return 1;
  }
}
