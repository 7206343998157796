// Latencies as distributions, each against its raw baseline measured in the
// same benchmark, interleaved op for op so that both see the same machine:
//
// - a command round trip (Kavrix_ADCRead through kavrix-simd) against a raw
//   Unix-socket ping-pong with a peer process, carrying the same bytes as
//   the library's request and reply frames;
// - the monitor's plug-in-to-callback latency (a dev/ entry renamed into
//   place until the callback has run) against a bare inotify round trip (a
//   file renamed into a watched folder until a thread waiting on inotify has
//   seen it).
//
// Every op is timed; counters give the median and the 99th percentile of
// each side and their ratios. Run with --benchmark_repetitions=5 or more and
// read the median rows.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "library_loader.hpp"
#include "sim_daemon.hpp"
#include "socket_peer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0.0;
  std::sort(samples.begin(), samples.end());
  const auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(samples.size())));
  return samples[std::clamp<size_t>(rank, 1, samples.size()) - 1];
}

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Median and p99 of both sides, and their ratios.
void report(benchmark::State& state, const char* raw, const std::vector<double>& rawSamples, const char* lib,
            const std::vector<double>& libSamples) {
  const double rawP50 = percentile(rawSamples, 0.50), rawP99 = percentile(rawSamples, 0.99);
  const double libP50 = percentile(libSamples, 0.50), libP99 = percentile(libSamples, 0.99);
  state.counters[std::string(raw) + "_p50_us"] = rawP50;
  state.counters[std::string(raw) + "_p99_us"] = rawP99;
  state.counters[std::string(lib) + "_p50_us"] = libP50;
  state.counters[std::string(lib) + "_p99_us"] = libP99;
  state.counters["ratio_p50"] = rawP50 > 0 ? libP50 / rawP50 : 0.0;
  state.counters["ratio_p99"] = rawP99 > 0 ? libP99 / rawP99 : 0.0;
}

using kavrix::bench::SocketPeer;

// Kavrix_ADCRead sends an 18-byte control frame (header, code and
// capacity, the 2-byte query) and gets a 32-byte reply (header, status and
// count, 16 data bytes).
void BM_CommandRoundTripVsRawPingPong(benchmark::State& state) {
  SocketPeer peer(18, 32);
  kavrix::bench::SimDaemon sim;
  kavrix::bench::LibraryLoader lib(sim.runtimeDir() + "-work");
  const uint8_t index = lib.open_first();
  std::vector<double> raw, library;
  uint16_t codes[8];
  for (auto _ : state) {
    auto start = Clock::now();
    if (!peer.exchange()) {
      state.SkipWithError("peer gone");
      break;
    }
    raw.push_back(micros_since(start));
    start = Clock::now();
    if (lib.Kavrix_ADCRead(index, codes) != 1) {
      state.SkipWithError("Kavrix_ADCRead failed");
      break;
    }
    const double us = micros_since(start);
    library.push_back(us);
    state.SetIterationTime(us * 1e-6);
    benchmark::DoNotOptimize(codes);
  }
  lib.Kavrix_CloseDevice(index);
  report(state, "raw", raw, "adcread", library);
}
BENCHMARK(BM_CommandRoundTripVsRawPingPong)->UseManualTime()->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------

// Renames a file made under a hidden name into `dir`, as the driver makes
// its dev/ entries.
void make_entry(const std::string& dir, const std::string& name) {
  const std::string temp = dir + "/.new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + temp);
  ::close(fd);
  if (::rename(temp.c_str(), (dir + "/" + name).c_str()) != 0) throw std::runtime_error("rename failed");
}

// Who got there: an eventfd both sides signal in the same way.
class Signal {
 public:
  Signal() : fd_(::eventfd(0, EFD_CLOEXEC)) {}
  ~Signal() { ::close(fd_); }
  void raise() const {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
  }
  bool wait(std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(deadline.count())) != 1) return false;
    uint64_t value;
    return ::read(fd_, &value, sizeof value) == sizeof value;
  }

 private:
  int fd_;
};

// A thread waiting on an inotify watch of one folder: it raises the signal
// for every entry renamed into or removed from it, the bare mechanism under
// the library's monitor.
class BareWatcher {
 public:
  BareWatcher(const std::string& dir, const Signal& signal) : signal_(signal) {
    inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    if (inotify_ < 0 || ::inotify_add_watch(inotify_, dir.c_str(), IN_MOVED_TO | IN_DELETE) < 0)
      throw std::runtime_error("inotify");
    thread_ = std::thread([this] { run(); });
  }
  ~BareWatcher() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(inotify_);
    ::close(stop_);
  }

 private:
  void run() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
      for (const char* p = buffer; n > 0 && p < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        p += sizeof(inotify_event) + event->len;
        if (event->len > 0 && event->name[0] != '.') signal_.raise();
      }
    }
  }
  const Signal& signal_;
  int inotify_ = -1;
  int stop_ = -1;
  std::thread thread_;
};

const Signal* g_callbackSignal = nullptr;

void on_usb_event(uint8_t, uint32_t) { g_callbackSignal->raise(); }

void BM_PlugInToCallbackVsBareInotify(benchmark::State& state) {
  char tmpl[] = "/tmp/kavrix-hotplug-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::string base = tmpl;
  const std::string runtimeDir = base + "/xdg/kavrix";
  const std::string devDir = runtimeDir + "/dev";
  const std::string bareDir = base + "/bare";
  std::filesystem::create_directories(devDir);
  std::filesystem::create_directories(bareDir);
  ::chmod((base + "/xdg").c_str(), 0700);
  ::chmod(runtimeDir.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", (base + "/xdg").c_str(), 1);
  const std::string board = R"(\\?\usb#VID_0483&PID_8001#KXHP0001#{a5dcbf10-6530-11d2-901f-00c04fb951ed})";
  {
    Signal bareSignal, callbackSignal;
    BareWatcher bare(bareDir, bareSignal);
    kavrix::bench::LibraryLoader lib(base + "/work");
    g_callbackSignal = &callbackSignal;
    lib.Kavrix_SetUSBNotify(1, on_usb_event);
    // The library waits for its monitor's first enumeration itself; after
    // that the monitor hears every plug.
    char serial[10] = {};
    lib.Kavrix_GetSerialNo(0, serial);
    std::vector<double> raw, library;
    for (auto _ : state) {
      auto start = Clock::now();
      make_entry(bareDir, "entry");
      if (!bareSignal.wait()) {
        state.SkipWithError("inotify never fired");
        break;
      }
      raw.push_back(micros_since(start));
      start = Clock::now();
      make_entry(devDir, board);
      if (!callbackSignal.wait()) {
        state.SkipWithError("no callback");
        break;
      }
      const double us = micros_since(start);
      library.push_back(us);
      state.SetIterationTime(us * 1e-6);
      // Both entries leave again, untimed: the library hears a removal.
      ::unlink((bareDir + "/entry").c_str());
      ::unlink((devDir + "/" + board).c_str());
      if (!bareSignal.wait() || !callbackSignal.wait()) {
        state.SkipWithError("removal not seen");
        break;
      }
    }
    lib.Kavrix_SetUSBNotify(1, nullptr);
    report(state, "inotify", raw, "callback", library);
  }
  g_callbackSignal = nullptr;
  std::error_code ignored;
  std::filesystem::remove_all(base, ignored);
}
BENCHMARK(BM_PlugInToCallbackVsBareInotify)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
