// Who owns an open slot: a process id together with the process's start
// time, so that a recycled pid is not mistaken for the process that opened
// the board.
#pragma once

#include <cstdint>

namespace kavrix::lib {

struct ProcessIdentity {
  int32_t pid = 0;
  uint64_t startTime = 0;  // clock ticks after boot; 0 when unknown
};

// This process (the pid is read anew, so a forked child is not its parent).
ProcessIdentity this_process() noexcept;

bool is_this_process(const ProcessIdentity& who) noexcept;

// False for a process that has ended (zombies included) or whose pid now
// belongs to a later process. Reads nothing from the heap.
bool is_alive(const ProcessIdentity& who) noexcept;

}  // namespace kavrix::lib
