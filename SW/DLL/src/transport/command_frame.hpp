// The one frame every command export runs: entry trace, index check, the
// slot's handle, exactly one request built in this frame's own buffers,
// the reply check, the failure line, the exit trace and the result.
#pragma once

#include "transport/command_table.hpp"

#include <cstdint>

namespace kavrix::lib {

// What one call carries besides its index. Borrowed for the call only.
struct CommandIo {
  const void* params = nullptr;  // Packet, PipeWrite: bytes placed from packet offset 8
  uint32_t paramsLength = 0;     // at most 56
  void* out = nullptr;           // Query: gets reply bytes 1..outLength; ReadQuery, Bare: the request's output
  uint32_t outLength = 0;
  uint32_t* returned = nullptr;  // Bare, RunRead: the driver's returned byte count, on success only
  uint64_t* index = nullptr;     // RunRead, RunWait: the first conversion's index, on success only
  uint32_t minBytes = 0;         // RunWait: what the FIFO should hold before it answers
  uint32_t waitMs = 0;           // RunWait: the longest it waits
  void* status = nullptr;        // RunWait: the FIFO status record after the read (may be null)
};

// Runs `cmd` on the board in slot `index`; returns 1 on success, 0 on failure.
uint8_t run_command(const Command& cmd, uint8_t index, const CommandIo& io = {}) noexcept;

// Logs `line` (one %d for the index, one %s) with at most the first 50
// bytes of `text`: a driver's or firmware's text need not end in a zero.
void log_device_text(const char* line, uint8_t index, const void* text) noexcept;

}  // namespace kavrix::lib
