// This process's handles: the opaque values stored in a slot's hDevice map
// to driver connections of this process only. Values carry the process id,
// so a value written by another process never resolves here.
#pragma once

#include <cstdint>
#include <memory>

namespace kavrix::lib {

class DriverConnection;

// Registers an open connection and returns its handle value (never
// kInvalidHandle).
uint64_t register_handle(std::shared_ptr<DriverConnection> connection) noexcept;

// The connection behind a handle value of this process, or null. The
// returned reference keeps the connection alive for one request even if
// another thread closes the handle meanwhile.
std::shared_ptr<DriverConnection> resolve_handle(uint64_t handle) noexcept;

// Forgets a handle of this process; the connection closes when the last
// request using it ends. Returns false for a value this process does not own.
bool release_handle(uint64_t handle) noexcept;

}  // namespace kavrix::lib
