// How long a load of a damaged HDF5 recording takes: a recording whose
// writer was killed (the case that opens as a SWMR reader) is copied with a
// few bytes of its metadata changed at random, and each copy is loaded in a
// child process that is ended after a limit. Prints each load's time and
// outcome, then the slowest and the median.
//   kavrix_acq_reader_damage_bench [files, default 20] [limit s, default 30] [seed]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "kavrix/acq/error.hpp"
#include "kavrix/acq/formats.hpp"
#include "kavrix/acq/recording_reader.hpp"

namespace acq = kavrix::acq;
using Clock = std::chrono::steady_clock;

namespace {

// A recording of one board, flushed a few times, then the process ends
// without closing it.
void killed_recording(const std::string& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    acq::BoardMeta m;
    m.serial = "KXR00001";
    m.rateHz = 1000;
    m.voltsPerCode = 10.0 / 32768;
    m.channels = {0, 1};
    auto sink = acq::make_hdf5_sink(path, acq::ExistingFile::Replace);
    sink->begin({m});
    std::vector<int16_t> codes(100 * acq::kChannels, 7);
    for (uint64_t b = 0; b < 20; ++b) {
      sink->block(0, acq::Block{m.serial, b * 100, 100, codes, m.voltsPerCode, 0});
      if (b % 5 == 4) sink->flush();
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Loads `path` in a child; the seconds it took (or `limit` when it was
// ended) and what came of it.
std::pair<double, std::string> timed_load(const std::string& path, double limit) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    try {
      acq::read_recording(path, "");
      ::_exit(0);
    } catch (const acq::Error& e) {
      std::fprintf(stderr, "    %.160s\n", e.what());
      ::_exit(1);
    } catch (...) {
      ::_exit(2);
    }
  }
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    if (std::chrono::duration<double>(Clock::now() - start).count() > limit) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return {limit, "still loading, ended"};
    }
    ::usleep(10000);
  }
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status)) return {s, "crashed"};
  return {s, WEXITSTATUS(status) == 0 ? "loaded" : WEXITSTATUS(status) == 1 ? "refused" : "other exception"};
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 20;
  const double limit = argc > 2 ? std::atof(argv[2]) : 30;
  std::mt19937 random(argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 1);
  char tmpl[] = "/tmp/kavrix-damage-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  killed_recording(dir + "/good.h5");
  std::printf("undamaged: %.3f s %s\n", timed_load(dir + "/good.h5", limit).first, timed_load(dir + "/good.h5", limit).second.c_str());
  std::ifstream in(dir + "/good.h5", std::ios::binary);
  const std::string good((std::istreambuf_iterator<char>(in)), {});
  // The metadata sits at the start and after the raw chunks, at the end.
  const std::size_t head = std::min<std::size_t>(good.size(), 4096);
  std::vector<double> times;
  for (int i = 0; i < files; ++i) {
    std::string bytes = good;
    for (int k = 0; k < 8; ++k) {
      const std::size_t at = random() % (2 * head);
      bytes[at < head ? at : good.size() - 1 - (at - head)] = static_cast<char>(random());
    }
    const std::string p = dir + "/damaged-" + std::to_string(i) + ".h5";
    std::ofstream(p, std::ios::binary) << bytes;
    const auto [s, outcome] = timed_load(p, limit);
    times.push_back(s);
    std::printf("%2d  %8.3f s  %s\n", i, s, outcome.c_str());
  }
  std::sort(times.begin(), times.end());
  std::printf("files %d: slowest %.3f s, median %.3f s, total %.1f s\n", files, times.back(), times[times.size() / 2],
              [&] {
                double t = 0;
                for (double x : times) t += x;
                return t;
              }());
  std::filesystem::remove_all(dir);
}
