// One open board: a connection to the driver's socket on which the board's
// interface path was opened. Requests on one connection are serialised by
// the connection's own lock; nothing is shared across boards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kavrix::lib {

class DriverConnection {
 public:
  struct OpenResult {
    uint32_t status;  // kavrix::proto status: success, file not found, sharing violation, ...
    std::shared_ptr<DriverConnection> connection;  // set on success only
  };

  // Connects to the driver socket, checks that the driver runs as this user,
  // and opens the interface path with exclusive admission.
  static OpenResult open(const std::string& socketPath, std::string_view interfacePath) noexcept;

  // One control request. The output lands straight in `out` (at most
  // `outCapacity` bytes); `returned` (may be null) gets the driver's returned
  // byte count. True on success. A frame that breaks the protocol fails the
  // request and closes the connection; every later request then fails.
  bool control(uint32_t code, const void* in, uint32_t inLength, void* out,
               uint32_t outCapacity, uint32_t* returned) noexcept;

  // The pipe write and its cancel are declared by the command transport's
  // owner below this line.

  ~DriverConnection();
  DriverConnection(const DriverConnection&) = delete;
  DriverConnection& operator=(const DriverConnection&) = delete;

 private:
  DriverConnection() = default;
};

}  // namespace kavrix::lib
