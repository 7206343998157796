/*
 * Serves a Unix stream socket with one thread accepting and one thread per connection running the
 * handler. Connections live in a list guarded by mutex_; a finished thread marks its entry done,
 * and the acceptor joins and removes such entries when the next client arrives. stop() shuts the
 * open connections down, wakes the acceptor through an eventfd, and joins everything before
 * removing the socket file.
 */
#include "socket_server.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

#include <kavrix/socket_io.hpp>

namespace kavrix::sim {

SocketServer::SocketServer(std::string path, Handler handler, std::size_t maxConnections, Spawner spawn)
    : path_(std::move(path)), handler_(std::move(handler)), maxConnections_(maxConnections), spawn_(std::move(spawn)) {
  if (!spawn_) spawn_ = [](std::function<void()> body) { return std::thread(std::move(body)); };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating zero, which the copy below includes.
  if (path_.size() >= sizeof addr.sun_path)
    throw std::system_error(ENAMETOOLONG, std::generic_category(), "socket path " + path_);
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  listen_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listen_) throw std::system_error(errno, std::generic_category(), "socket");
  ::unlink(path_.c_str());  // the caller holds the directory's lock: a socket file here is stale
  if (::bind(listen_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_.get(), 64) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot listen on " + path_);
  stopEvent_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!stopEvent_) throw std::system_error(errno, std::generic_category(), "eventfd");
  acceptor_ = std::thread([this] { acceptLoop(); });
}

SocketServer::~SocketServer() { stop(); }

void SocketServer::stop() noexcept {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    // Set under the same lock the acceptor holds when adding a connection, so none can slip in
    // after the shutdowns below.
    stopped_ = true;
    for (auto& c : connections_) ::shutdown(c.fd.get(), SHUT_RDWR);
  }
  const uint64_t one = 1;
  (void)!::write(stopEvent_.get(), &one, sizeof one);
  // The acceptor goes first: it also calls reap(), and once it has ended the list can no longer
  // grow.
  if (acceptor_.joinable()) acceptor_.join();
  reap(true);
  ::unlink(path_.c_str());
}

void SocketServer::reap(bool all) {
  std::list<Connection> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      // Splicing moves the node without relocating it, so the reference its thread holds stays
      // valid.
      if (all || it->done.load()) finished.splice(finished.end(), connections_, it);
      it = next;
    }
  }
  // Joined outside the lock, so waiting for a handler does not hold up other users of the list.
  for (auto& c : finished) c.thread.join();
}

void SocketServer::acceptLoop() {
  pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {stopEvent_.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    UniqueFd fd(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) continue;
    // Reaping before the limit is checked keeps finished connections from counting against it.
    reap(false);
    if (!proto::peer_is_this_user(fd.get())) continue;
    // Held until c.thread is assigned, so reap() cannot meet an entry that is done but has no
    // thread to join yet.
    std::lock_guard lock(mutex_);
    if (stopped_ || connections_.size() >= maxConnections_) continue;
    Connection& c = connections_.emplace_back();
    c.fd = std::move(fd);
    try {
      c.thread = spawn_([this, &c] {
        handler_(c.fd.get());
        ::shutdown(c.fd.get(), SHUT_RDWR);  // the peer sees the end now; the fd closes when reaped
        c.done.store(true);
      });
    } catch (const std::exception&) {
      // No thread for it (the system is out of threads or memory): refuse
      // this connection by closing it, and go on serving the others.
      connections_.pop_back();
    }
  }
}

}  // namespace kavrix::sim
