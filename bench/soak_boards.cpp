// kavrix_soak --boards N: N boards at the converter's maximum, one reader
// process per board draining its FIFO with Kavrix_ReadFIFORun every period.
// Each reader checks that every conversion sits where its index says (AN1's
// counter minus the index is one constant) and that the holes add up to
// what the board dropped; the parent adds up the CPU of the readers (their
// own figure, without the checking) and of the daemon, in nanoseconds.
#include "soak_boards.hpp"

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cpu_time.hpp"
#include "library_loader.hpp"
#include "sim_daemon.hpp"

namespace kavrix::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kConversionBytes = 16;
constexpr uint32_t kReadBytes = 320000;

using kavrix::bench::cpu_ns;
using kavrix::bench::schedstat_ns;

struct ReaderResult {
  uint64_t read = 0, dropped = 0, holes = 0, misplaced = 0, produced = 0;
  int64_t cpuNs = 0;  // the reader's own, without the checking
  bool ok = false;
};

std::string board_serial(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "KXSK%04d", i);
  return text;
}

// One reader process's work; its result goes to `out` as one line.
ReaderResult read_board(const std::string& runtimeWork, const std::string& serial, double seconds, unsigned periodMs) {
  ReaderResult r;
  LibraryLoader lib(runtimeWork);
  const uint8_t index = lib.Kavrix_OpenDeviceByNumber(serial.c_str());
  if (index == KAVRIX_NO_DEVICE) return r;
  ADCConfig config{};
  config.Option = 0x10;
  config.Trigger = 0x01;
  config.SamplePeriod = 1;  // capped at 200 kSPS
  if (lib.Kavrix_ADCSetConfig(index, &config) != 1 || lib.Kavrix_InitFIFO(index) != 1 ||
      lib.Kavrix_ADCStart(index) != 1) {
    return r;
  }
  std::vector<uint8_t> buffer(kReadBytes);
  uint64_t expected = 0;
  std::optional<uint16_t> offset;
  int64_t checkNs = 0;
  auto drain = [&] {
    for (;;) {
      uint32_t got = 0;
      uint64_t first = 0;
      if (lib.Kavrix_ReadFIFORun(index, buffer.data(), kReadBytes, &got, &first) != 1) return false;
      const int64_t before = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
      r.holes += first - expected;
      for (uint32_t at = 0; at < got; at += kConversionBytes) {
        const uint16_t counter = static_cast<uint16_t>(buffer[at] | buffer[at + 1] << 8);
        const auto diff = static_cast<uint16_t>(counter - (first + at / kConversionBytes));
        if (!offset) offset = diff;
        if (diff != *offset) ++r.misplaced;
      }
      r.read += got / kConversionBytes;
      expected = first + got / kConversionBytes;
      checkNs += cpu_ns(CLOCK_THREAD_CPUTIME_ID) - before;
      if (got < kReadBytes) return true;  // the FIFO is empty for now
    }
  };
  const int64_t cpuStart = cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  bool ok = true;
  for (auto tick = start + std::chrono::milliseconds(periodMs); tick <= end && ok; tick += std::chrono::milliseconds(periodMs)) {
    std::this_thread::sleep_until(tick);
    ok = drain();
  }
  r.cpuNs = cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - cpuStart - checkNs;
  ok = ok && lib.Kavrix_ADCStop(index) == 1 && drain();
  KavrixFIFOStatus status{};
  ok = ok && lib.Kavrix_GetFIFOStatus(index, &status) == 1;
  r.dropped = status.Dropped;
  r.produced = status.Produced;
  r.ok = ok && expected == status.Produced && r.holes == status.Dropped && r.read + r.dropped == r.produced;
  lib.Kavrix_CloseDevice(index);
  return r;
}

}  // namespace

int soak_boards(int boards, double seconds, unsigned periodMs, bool fixedInputs) {
  std::vector<std::string> args;
  for (int i = 0; i < boards; ++i) {
    args.push_back("--board");
    args.push_back(board_serial(i));
  }
  SimDaemon sim(args);
  for (int i = 0; i < boards; ++i) {
    sim.control({{"cmd", "signal"}, {"serial", board_serial(i)}, {"channel", 1}, {"kind", "counter"}});
    // The simulated firmware's signal synthesis is no part of a driver's
    // cost: fixed codes on AN2..AN8 leave the driver's own share.
    for (int channel = 2; fixedInputs && channel <= 8; ++channel) {
      sim.control({{"cmd", "code"}, {"serial", board_serial(i)}, {"channel", channel}, {"code", "0x0100"}});
    }
  }
  struct Reader {
    pid_t pid;
    int fd;
  };
  std::vector<Reader> readers;
  for (int i = 0; i < boards; ++i) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return 1;
    const pid_t pid = ::fork();  // before this process loads the library
    if (pid == 0) {
      ::close(pipeFds[0]);
      ReaderResult r;
      try {
        r = read_board(sim.runtimeDir() + "-work" + std::to_string(i), board_serial(i), seconds, periodMs);
      } catch (...) {
      }
      char line[256];
      const int n = std::snprintf(line, sizeof line, "%d %llu %llu %llu %llu %llu %lld\n", r.ok ? 1 : 0,
                                  static_cast<unsigned long long>(r.read), static_cast<unsigned long long>(r.dropped),
                                  static_cast<unsigned long long>(r.holes), static_cast<unsigned long long>(r.misplaced),
                                  static_cast<unsigned long long>(r.produced), static_cast<long long>(r.cpuNs));
      (void)!::write(pipeFds[1], line, static_cast<size_t>(n));
      ::_exit(0);
    }
    ::close(pipeFds[1]);
    readers.push_back({pid, pipeFds[0]});
  }
  const int64_t daemonStart = schedstat_ns(sim.pid());
  const auto start = Clock::now();
  // The daemon's session threads end when their readers close: take its
  // figure while they all still stream.
  std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds * 0.95)));
  const int64_t daemonNs = schedstat_ns(sim.pid()) - daemonStart;
  const double daemonSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  bool ok = true;
  uint64_t read = 0, dropped = 0, misplaced = 0;
  int64_t readersNs = 0;
  for (const Reader& reader : readers) {
    char line[256] = {};
    ssize_t got = 0, n;
    while ((n = ::read(reader.fd, line + got, sizeof line - 1 - static_cast<size_t>(got))) > 0) got += n;
    ::close(reader.fd);
    ::waitpid(reader.pid, nullptr, 0);
    int good = 0;
    unsigned long long r = 0, d = 0, h = 0, m = 0, p = 0;
    long long cpu = 0;
    if (std::sscanf(line, "%d %llu %llu %llu %llu %llu %lld", &good, &r, &d, &h, &m, &p, &cpu) != 7) good = 0;
    ok = ok && good == 1 && d == 0 && m == 0;
    read += r;
    dropped += d;
    misplaced += m;
    readersNs += cpu;
  }
  const double readersPercent = 100.0 * static_cast<double>(readersNs) / 1e9 / seconds;
  const double daemonPercent = 100.0 * static_cast<double>(daemonNs) / 1e9 / daemonSeconds;
  std::printf("%d boards at 200 kSPS for %.0f s, Kavrix_ReadFIFORun every %u ms, one process per board%s\n", boards,
              seconds, periodMs, fixedInputs ? ", AN2..AN8 fixed codes" : "");
  std::printf("conversions read %llu, dropped %llu, misplaced %llu\n", static_cast<unsigned long long>(read),
              static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(misplaced));
  std::printf("CPU per second of streaming: readers (library, without checking) %.3f%%, daemon %.3f%%, together %.3f%% of one core\n",
              readersPercent, daemonPercent, readersPercent + daemonPercent);
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}

}  // namespace kavrix::bench
