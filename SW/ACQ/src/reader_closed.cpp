#include <poll.h>
#include <sys/stat.h>

#include "kavrix/acq/sink.hpp"

namespace kavrix::acq {

bool reader_closed(int fd) {
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return false;
  // A pipe's writing end polls as an error once no reader is left.
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

}  // namespace kavrix::acq
