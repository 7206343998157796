// A Unix stream socket served with one thread per connection. Only peers of
// this process's user are admitted. stop() (or the destructor) shuts every
// connection down, so blocked handlers return, and joins all threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include <kavrix/unique_fd.hpp>

namespace kavrix::sim {

class SocketServer {
 public:
  // Runs on the connection's own thread; the server owns and closes fd.
  using Handler = std::function<void(int fd)>;
  // Starts a connection's thread; it may throw (std::system_error when the
  // system has no thread to give), and then that connection is refused.
  using Spawner = std::function<std::thread(std::function<void()>)>;

  // Binds path (replacing a stale socket file) and starts accepting.
  // Throws std::system_error. Without a spawner, std::thread runs each
  // connection.
  SocketServer(std::string path, Handler handler, std::size_t maxConnections = 64, Spawner spawn = {});
  ~SocketServer();
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  void stop() noexcept;

 private:
  struct Connection {
    UniqueFd fd;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void acceptLoop();
  void reap(bool all);

  std::string path_;
  Handler handler_;
  std::size_t maxConnections_;
  Spawner spawn_;
  UniqueFd listen_;
  UniqueFd stopEvent_;
  std::mutex mutex_;  // guards connections_ and stopped_
  std::list<Connection> connections_;
  bool stopped_ = false;
  std::thread acceptor_;
};

}  // namespace kavrix::sim
