// The raw baseline that the library's figures are held against: a peer
// process on a Unix socket pair that answers every request of
// `requestBytes` with `replyBytes`, with no protocol at all.
#pragma once

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <stdexcept>
#include <vector>

namespace kavrix::bench {

inline bool send_all(int fd, const void* p, std::size_t n) {
  auto* b = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t k = ::send(fd, b, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    b += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

inline bool recv_all(int fd, void* p, std::size_t n) {
  return ::recv(fd, p, n, MSG_WAITALL) == static_cast<ssize_t>(n);
}

class SocketPeer {
 public:
  // Forks the peer, so make it before this process starts any thread.
  // `sendBufferBytes` > 0 asks for that socket send buffer on the peer's
  // side, as the driver does on its connections.
  SocketPeer(std::size_t requestBytes, std::size_t replyBytes, int sendBufferBytes = 0)
      : request_(requestBytes), reply_(replyBytes) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(sv[0]);
      if (sendBufferBytes > 0) ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &sendBufferBytes, sizeof sendBufferBytes);
      while (recv_all(sv[1], request_.data(), request_.size()) && send_all(sv[1], reply_.data(), reply_.size())) {
      }
      ::_exit(0);
    }
    ::close(sv[1]);
    fd_ = sv[0];
  }
  ~SocketPeer() {
    ::close(fd_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  SocketPeer(const SocketPeer&) = delete;
  SocketPeer& operator=(const SocketPeer&) = delete;

  // One request and its whole reply; false once the peer is gone.
  bool exchange() { return send_all(fd_, request_.data(), request_.size()) && recv_all(fd_, reply_.data(), reply_.size()); }
  const char* reply() const noexcept { return reply_.data(); }

 private:
  std::vector<char> request_, reply_;
  int fd_ = -1;
  pid_t pid_ = -1;
};

}  // namespace kavrix::bench
