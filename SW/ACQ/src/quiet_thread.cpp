/*
 * Starts a thread with all blockable signals blocked, by blocking them in the caller around the
 * creation and restoring its mask afterwards, even on failure.
 */
#include "kavrix/acq/quiet_thread.hpp"

#include <pthread.h>
#include <signal.h>

namespace kavrix::acq {

std::thread start_quiet_thread(std::function<void()> fn) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);  // the new thread inherits this mask
  std::thread t;
  try {
    t = std::thread(std::move(fn));
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return t;
}

}  // namespace kavrix::acq
