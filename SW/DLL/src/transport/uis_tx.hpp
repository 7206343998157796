// The pipe write: one overlapped write on a board's handle, waited for up
// to a time-out, cancelled and waited out when the time-out passes.
#pragma once

#include <cstdint>

namespace kavrix::lib {

inline constexpr uint32_t kPipeWriteTimeoutMs = 100;

// Writes `size` bytes on the board behind `handle`; 1 when the write
// succeeded, 0 when not. Traces itself as "UIS_Tx".
uint8_t UIS_Tx(uint64_t handle, const void* data, uint32_t size, uint32_t timeoutMs) noexcept;

}  // namespace kavrix::lib
