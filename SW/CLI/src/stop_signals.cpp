#include "stop_signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include "exit_status.hpp"
#include "kavrix/stop_signal_set.hpp"

namespace kavrix::cli {

StopSignals::StopSignals() {
  const sigset_t stop = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // in case the launcher did not
  std::thread([this] { run(); }).detach();     // lives as long as the process
}

void StopSignals::run() {
  const sigset_t stop = stop_signal_set();
  for (;;) {
    int sig = 0;
    if (sigwait(&stop, &sig) != 0) continue;
    if (!clean_.load() || requested_.exchange(true)) ::_exit(kExitInterrupted);
  }
}

}  // namespace kavrix::cli
