// The library's end of the driver connection against a hostile driver.
// Input: a script byte count (0 to 15), that many script bytes, then the
// driver's whole byte stream. A script byte below 0x80 is a control request
// (code: bits 0-2, the FIFO run read among them, with its index prefix;
// output capacity: bits 3-5, a 64-byte input with bit 6; the run read with
// bit 6 is the run wait instead, with its index and status prefix),
// one from 0x80 a pipe write that is waited for, cancelled or both (bits 0,
// 1). A driver thread sends the driver's bytes once the library connects,
// then closes its sending side. Every output buffer is a heap block of the capacity the request names, so a
// reply written past it is caught.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver_connection.hpp"
#include "kavrix/driver_protocol.hpp"

namespace {

namespace proto = kavrix::proto;
using kavrix::lib::DriverConnection;

constexpr std::string_view kPath = R"(\\?\usb#VID_0483&PID_8001#KXFZ0001#{a5dcbf10-6530-11d2-901f-00c04fb951ed})";

// A listening socket and a thread that plays the driver for one connection
// at a time: it sends the scripted bytes, closes its sending side, and
// reads whatever the library sends until the library closes.
class HostileDriver {
 public:
  HostileDriver() {
    char tmpl[] = "/tmp/kavrix-fuzz-driver-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    socketPath_ = std::string(tmpl) + "/driver.sock";
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 4) != 0)
      std::abort();
    thread_ = std::thread([this] { serve(); });
    thread_.detach();  // lives as long as the fuzzing process
  }
  const std::string& socketPath() const { return socketPath_; }

  // Hands the next connection its bytes.
  void script(const uint8_t* data, size_t size) {
    std::lock_guard lock(mutex_);
    bytes_.assign(data, data + size);
    done_ = false;
  }
  // Waits until the connection of this run has ended on the driver's side.
  void wait_done() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return done_; });
  }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::vector<uint8_t> bytes;
      {
        std::lock_guard lock(mutex_);
        bytes = bytes_;
      }
      size_t sent = 0;
      while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;  // libFuzzer's timer
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      char sink[4096];
      for (;;) {
        const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        break;
      }
      ::close(fd);
      {
        std::lock_guard lock(mutex_);
        done_ = true;
      }
      changed_.notify_all();
    }
  }

  std::string socketPath_;
  int listen_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint8_t> bytes_;
  bool done_ = true;
};

HostileDriver& driver() {
  static HostileDriver* instance = new HostileDriver();  // never destroyed: its thread runs to the end
  return *instance;
}

constexpr uint32_t kCodes[] = {proto::kIoctlQuery,    proto::kIoctlCommand,   proto::kIoctlFifoRead,
                               proto::kIoctlFifoLevel, proto::kIoctlFifoInit,  proto::kIoctlDriverVersion,
                               proto::kIoctlCancel,    proto::kIoctlFifoRunRead};
constexpr uint32_t kCapacities[] = {0, 1, 16, 50, 64, 4096, 320000};

// Runs the scripted requests on an open connection.
void run_script(DriverConnection& connection, const uint8_t* script, size_t length) {
  uint8_t in[proto::kPacketBytes] = {proto::kGroupAdc, proto::kCmdAdcRead};
  for (size_t i = 0; i < length; ++i) {
    const uint8_t op = script[i];
    if ((op & 0x80) == 0) {
      const uint32_t code = kCodes[(op & 7) % std::size(kCodes)];
      const uint32_t capacity = kCapacities[((op >> 3) & 7) % std::size(kCapacities)];
      const uint32_t inLength = (op & 0x40) != 0 ? proto::kPacketBytes : proto::kQueryBytes;
      const auto out = capacity > 0 ? std::make_unique_for_overwrite<uint8_t[]>(capacity) : nullptr;
      uint32_t returned = 0xFFFFFFFF;
      if (code == proto::kIoctlFifoRunRead && (op & 0x40) != 0) {
        // The run wait (its first call asks first whether the driver knows
        // it): index and status record in their own block.
        const auto prefix = std::make_unique_for_overwrite<uint8_t[]>(proto::kFifoWaitPrefixBytes);
        connection.fifo_wait(64, 1, out.get(), capacity, &returned, prefix.get());
      } else if (code == proto::kIoctlFifoRunRead) {
        // The run's index goes to its own block, so a write past it is caught too.
        const auto index = std::make_unique_for_overwrite<uint8_t[]>(proto::kFifoRunIndexBytes);
        connection.control(code, nullptr, 0, out.get(), capacity, &returned, index.get(), proto::kFifoRunIndexBytes);
      } else {
        connection.control(code, in, inLength, out.get(), capacity, &returned);
      }
    } else {
      auto write = connection.write(in, proto::kPacketBytes);
      if (write.pending()) {
        if ((op & 1) != 0 && write.wait_for(std::chrono::milliseconds(op & 0x0E))) continue;
        if ((op & 2) != 0) write.cancel();
        write.wait();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  driver();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t scriptLength = std::min<size_t>(data[0] % 16, size - 1);
  const uint8_t* script = data + 1;
  HostileDriver& d = driver();
  d.script(script + scriptLength, size - 1 - scriptLength);
  {
    auto opened = DriverConnection::open(d.socketPath(), kPath);
    if (opened.connection) run_script(*opened.connection, script, scriptLength);
  }  // the connection closes here
  d.wait_done();
  return 0;
}
