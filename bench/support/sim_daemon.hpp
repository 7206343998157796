// Benchmarks run against a real kavrix-simd process in a private runtime
// directory, the way the library meets the driver in use.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kavrix::bench {

class SimDaemon {
 public:
  // Points XDG_RUNTIME_DIR at a fresh directory and starts kavrix-simd with
  // `args`; returns once it serves. Throws std::runtime_error.
  explicit SimDaemon(const std::vector<std::string>& args = {});
  ~SimDaemon();  // SIGTERM, wait, remove the directory
  SimDaemon(const SimDaemon&) = delete;
  SimDaemon& operator=(const SimDaemon&) = delete;

  const std::string& runtimeDir() const noexcept { return runtimeDir_; }
  pid_t pid() const noexcept { return pid_; }
  // One control request on sim.sock (see kavrix-sim); throws unless "ok".
  nlohmann::json control(const nlohmann::json& request) const;

 private:
  std::string base_;
  std::string runtimeDir_;
  pid_t pid_ = -1;
};

inline constexpr const char* kDefaultSerial = "KX3A0017";
inline constexpr const char* kDefaultPath =
    "\\\\?\\usb#VID_0483&PID_8001#KX3A0017#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

}  // namespace kavrix::bench
