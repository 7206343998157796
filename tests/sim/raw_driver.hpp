// A bare driver-protocol client for the simulator's tests: every frame by
// hand, so tests can also send what a well-behaved client never would.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavrix/driver_protocol.hpp"

namespace kavrix::test {

class RawDriver {
 public:
  // Connects to <runtimeDir>/driver.sock; throws std::runtime_error.
  explicit RawDriver(const std::string& runtimeDir);
  ~RawDriver();
  RawDriver(const RawDriver&) = delete;
  RawDriver& operator=(const RawDriver&) = delete;

  struct Frame {
    proto::FrameType type{};
    std::vector<uint8_t> body;
    uint32_t word(std::size_t i) const { return proto::get_u32(body.data() + 4 * i); }
  };
  struct Reply {
    uint32_t status = 0;
    uint32_t returned = 0;
    std::vector<uint8_t> out;
  };

  // The FIFO status record, decoded; `reply` keeps the raw reply.
  struct FifoStatus {
    Reply reply;
    uint64_t produced = 0, dropped = 0, nextIndex = 0;
    uint32_t level = 0, capacity = 0;
    uint8_t running = 0;
  };
  // A FIFO run read: the first index and the conversions' bytes split off.
  struct Run {
    Reply reply;
    uint64_t firstIndex = 0;
    std::vector<uint8_t> data;
  };

  uint32_t open(std::string_view path);
  Reply control(uint32_t code, std::span<const uint8_t> in = {}, uint32_t capacity = 0);
  Reply query(uint8_t group, uint8_t cmd, uint32_t capacity = proto::kPacketBytes);
  Reply command(uint8_t group, uint8_t cmd, std::span<const uint8_t> params = {});
  FifoStatus fifoStatus(uint32_t capacity = proto::kFifoStatusBytes);
  Run runRead(uint32_t capacity);
  // The first reply to a write: status and count (status kErrIoPending: pending).
  Frame write(std::span<const uint8_t> data);
  void cancel();

  void sendFrame(proto::FrameType type, std::span<const uint8_t> body);
  void sendBytes(std::span<const uint8_t> bytes);
  // The next frame, or nullopt if none came within timeoutMs or the peer closed.
  std::optional<Frame> receive(int timeoutMs = 10000);
  // Whether the driver closes the connection within timeoutMs.
  bool closedByPeer(int timeoutMs = 10000);

 private:
  bool readExact(uint8_t* p, std::size_t n, int timeoutMs);
  int fd_ = -1;
};

uint64_t get_u64(const uint8_t* p);

// A 64-byte command packet: group, command, zeros, parameters from offset 8.
std::vector<uint8_t> packet(uint8_t group, uint8_t cmd, std::span<const uint8_t> params = {});

}  // namespace kavrix::test
