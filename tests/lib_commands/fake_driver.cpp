/*
 * Listens on a Unix stream socket and plays the driver's side of the framed protocol from one
 * background thread. The constructor binds the socket, puts a board entry under dev and starts the
 * thread; serve() accepts a connection, and serve_connection() answers its open and then hands
 * each later frame to the script. Script calls and set_script() share a mutex, so a test can swap
 * the script between requests. The destructor signals an eventfd that both poll loops watch, and
 * joins the thread before it closes the descriptors.
 */
#include "fake_driver.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace kavrix::test {

namespace p = kavrix::proto;

namespace {

// Loops because recv may return part of a frame. A closed peer and an error both give false;
// length 0 succeeds without a recv, so a frame may have an empty body.
bool read_all(int fd, uint8_t* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::recv(fd, data, length, 0);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool send_all(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // Without MSG_NOSIGNAL, a client that has already closed would raise SIGPIPE and could end the
    // test process.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

FakeDriver::FakeDriver(const std::string& runtimeDir, const std::string& interfacePath, bool answerOpens)
    : socketPath_(runtimeDir + "/" + std::string(p::kDriverSocketName)), answerOpens_(answerOpens) {
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The >= keeps one byte for the terminating zero, which the zeroed addr supplies since the
  // memcpy leaves it out.
  if (listenFd_ < 0 || socketPath_.size() >= sizeof addr.sun_path) throw std::runtime_error("fake driver socket");
  std::memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size());
  ::unlink(socketPath_.c_str());
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 4) != 0) {
    throw std::runtime_error("fake driver bind");
  }
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  // The entry appears whole: written under a hidden name, then renamed.
  const std::filesystem::path dev = std::filesystem::path(runtimeDir) / "dev";
  std::filesystem::create_directories(dev);
  std::ofstream(dev / ".fake-entry").put('\n');
  std::filesystem::rename(dev / ".fake-entry", dev / interfacePath);
  // Started last, because serve() uses both descriptors at once.
  thread_ = std::thread([this] { serve(); });
}

FakeDriver::~FakeDriver() {
  const uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  thread_.join();
  ::close(listenFd_);
  ::close(stopFd_);
  ::unlink(socketPath_.c_str());
}

void FakeDriver::set_script(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

std::vector<uint8_t> FakeDriver::frame(p::FrameType type, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out(p::kHeaderBytes);
  // The length counts the body alone: an open reply with its one status word says 4.
  p::encode_header(out.data(), {static_cast<uint32_t>(body.size()), type});
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<uint8_t> FakeDriver::words(std::initializer_list<uint32_t> values, const std::vector<uint8_t>& tail) {
  std::vector<uint8_t> out;
  for (const uint32_t v : values) {
    uint8_t b[4];
    p::put_u32(b, v);
    out.insert(out.end(), b, b + 4);
  }
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

void FakeDriver::serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // The eventfd is never read, so it stays readable: after it ends serve_connection(), it ends
    // this loop too.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve_connection(fd);
    ::close(fd);
  }
}

// One connection at a time: the library opens the one board once.
void FakeDriver::serve_connection(int fd) {
  bool opened = false;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    uint8_t header[p::kHeaderBytes];
    if (!read_all(fd, header, sizeof header)) return;
    const auto h = p::decode_header(header);
    if (!h) return;
    std::vector<uint8_t> body(h->length);
    if (!read_all(fd, body.data(), body.size())) return;
    if (!opened) {
      if (h->type == p::FrameType::Open && !answerOpens_) continue;  // until the client gives up
      opened = h->type == p::FrameType::Open;
      if (!opened || !send_all(fd, frame(p::FrameType::OpenReply, words({p::kStatusSuccess})))) return;
      continue;
    }
    // Counted before the script runs, so a request answered by closing the connection counts as
    // well.
    ++requests_;
    std::optional<std::vector<uint8_t>> reply;
    {
      std::lock_guard lock(mutex_);
      // With no script set, the reply stays empty and the first request after the open closes the
      // connection.
      if (script_) reply = script_(h->type, body);
    }
    if (!reply || !send_all(fd, *reply)) return;
  }
}

}  // namespace kavrix::test
