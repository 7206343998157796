// One sim.sock connection: request lines in, reply lines out. A line longer
// than the cap gets an error reply and ends the connection.
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "control_commands.hpp"
#include "core.hpp"

namespace kavrix::sim {

namespace {

bool send_all(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void serve_control_session(int fd, Simulator::Core& core) {
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      const auto reply = run_control_request(std::string_view(pending).substr(start, nl - start), core);
      if (!send_all(fd, reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n")) return;
    }
    pending.erase(0, start);
    if (pending.size() > kMaxControlLine) {
      send_all(fd, R"({"ok":false,"error":"request line too long"})" "\n");
      return;
    }
  }
}

}  // namespace kavrix::sim
