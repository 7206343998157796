// What both ends of a local socket do alike: send a gathered frame whole,
// and check who is at the other end.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace kavrix::proto {

// Sends every byte of `count` iovecs with sendmsg, moving through them as
// parts go out (the iovecs are changed). `flags` are added to MSG_NOSIGNAL.
// When the socket would block, `wait_writable()` decides: true tries again,
// false gives up. False when the peer is gone or the wait gives up.
template <class WaitWritable>
bool send_all_iovecs(int fd, iovec* iov, int count, int flags, WaitWritable&& wait_writable) noexcept {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && wait_writable()) continue;
      return false;
    }
    size_t sent = static_cast<size_t>(n);
    while (count > 0 && sent >= iov->iov_len) {
      sent -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + sent;
      iov->iov_len -= sent;
    }
  }
  return true;
}

// Whether the process at the other end of a connected local socket runs as
// this user: the socket's path alone proves nothing.
inline bool peer_is_this_user(int fd) noexcept {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == ::geteuid();
}

}  // namespace kavrix::proto
