// Names a publisher gives: its run's id and its host.
#include <unistd.h>

#include <cstdint>
#include <random>

#include "kavrix/acq/nats.hpp"

namespace kavrix::acq::nats {

// Builds a run id of 32 hex digits from four random 32-bit draws, and a host name cut at its first
// dot.
std::string new_run_id() {
  std::random_device rd;
  std::string out;
  static const char* hex = "0123456789abcdef";
  for (int i = 0; i < 4; ++i) {
    uint32_t v = rd();
    for (int k = 0; k < 8; ++k) {
      out += hex[v & 15];
      v >>= 4;
    }
  }
  return out;
}

std::string short_host_name() {
  char buf[256] = {};
  // The last byte stays zero, so a name truncated to fit is still terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "host";
  std::string h = buf;
  const auto dot = h.find('.');
  if (dot != std::string::npos) h.resize(dot);
  return h.empty() ? "host" : h;
}

}  // namespace kavrix::acq::nats
