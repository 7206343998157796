#include "stop_signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include "exit_status.hpp"

namespace kavrix::cli {

StopSignals::StopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // in case the launcher did not
  std::thread([this] { run(); }).detach();     // lives as long as the process
}

void StopSignals::run() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  for (;;) {
    int sig = 0;
    if (sigwait(&stop, &sig) != 0) continue;
    if (!clean_.load() || requested_.exchange(true)) ::_exit(kExitInterrupted);
  }
}

}  // namespace kavrix::cli
