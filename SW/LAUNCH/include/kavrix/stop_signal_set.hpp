// The signals that ask a program of ours to stop cleanly: Ctrl-C, the
// service manager's SIGTERM, and SIGHUP (the terminal or SSH session went).
// The launcher blocks them before any thread starts; the program's signal
// thread takes them with sigwait.
#pragma once

#include <signal.h>

namespace kavrix {

inline sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace kavrix
