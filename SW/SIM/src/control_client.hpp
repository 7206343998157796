// The client end of sim.sock: send one request, read its reply.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace kavrix::sim {

// The simulator could not be reached, or answered out of protocol.
struct ControlUnreachable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws ControlUnreachable; a reply with "ok": false is returned as is.
nlohmann::json control_request(const std::string& socketPath, const nlohmann::json& request);

}  // namespace kavrix::sim
