// SIGINT, SIGTERM and SIGHUP (blocked in every thread by the launcher) are taken by
// one thread with sigwait. The first asks for a clean stop when a recording
// runs, the second ends the process at once with status 130. Without a
// recording the first already ends it.
#pragma once

#include <atomic>

namespace kavrix::cli {

class StopSignals {
 public:
  StopSignals();
  // True once a signal asked the recording to stop.
  bool requested() const { return requested_.load(); }
  // While armed, a first signal only sets requested().
  void arm_clean_stop() { clean_.store(true); }

 private:
  void run();
  std::atomic<bool> requested_{false};
  std::atomic<bool> clean_{false};
};

}  // namespace kavrix::cli
