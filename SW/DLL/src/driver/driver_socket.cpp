/*
 * Joins the runtime directory and the protocol's socket name into one path.
 */
#include <kavrix/driver_protocol.hpp>

#include "driver/driver_connection.hpp"
#include "table/runtime_directory.hpp"

namespace kavrix::lib {

std::string driver_socket_path() {
  const std::string_view dir = runtime_directory();
  // Without the empty check, the result would be a path in the filesystem root.
  return dir.empty() ? std::string() : std::string(dir) + "/" + std::string(proto::kDriverSocketName);
}

}  // namespace kavrix::lib
