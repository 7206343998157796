// Threads of this library never take the program's signals.
#pragma once

#include <functional>
#include <thread>

namespace kavrix::acq {

// Starts `fn` on a new thread created with every asynchronous signal
// blocked.
std::thread start_quiet_thread(std::function<void()> fn);

}  // namespace kavrix::acq
