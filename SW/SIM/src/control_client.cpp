/*
 * Carries one JSON request to the simulator over a Unix stream socket and blocks until a reply
 * line arrives. Each call opens its own connection, and the request goes out only once the peer's
 * user has been checked. Whatever follows the reply's first newline is dropped before parsing.
 */
#include "control_client.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "control_commands.hpp"
#include "socket_server.hpp"
#include <kavrix/socket_io.hpp>
#include <kavrix/unique_fd.hpp>

namespace kavrix::sim {

nlohmann::json control_request(const std::string& socketPath, const nlohmann::json& request) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An equal length is refused too, since the copy below also takes the terminating NUL.
  if (socketPath.size() >= sizeof addr.sun_path) throw ControlUnreachable("socket path too long: " + socketPath);
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    throw ControlUnreachable("no simulator running at " + socketPath + " (" + std::strerror(errno) + ")");
  if (!proto::peer_is_this_user(fd.get())) throw ControlUnreachable("the simulator at " + socketPath + " runs as another user");
  const std::string line = request.dump() + "\n";
  if (::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
    throw ControlUnreachable("cannot send to the simulator at " + socketPath);
  std::string reply;
  char buf[4096];
  while (reply.find('\n') == std::string::npos) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw ControlUnreachable("the simulator closed the connection without a reply");
    reply.append(buf, static_cast<std::size_t>(n));
    // With kMaxControlLine at 64 KiB, a reply may grow to 1 MiB, its newline included.
    if (reply.size() > 16 * kMaxControlLine) throw ControlUnreachable("the simulator's reply is too long");
  }
  reply.resize(reply.find('\n'));
  try {
    auto j = nlohmann::json::parse(reply);
    // ControlUnreachable is not a json exception, so it passes the catch below with its own text.
    if (!j.is_object() || !j.contains("ok")) throw ControlUnreachable("the simulator's reply is not a reply");
    return j;
  } catch (const nlohmann::json::exception&) {
    throw ControlUnreachable("the simulator's reply is not JSON");
  }
}

}  // namespace kavrix::sim
