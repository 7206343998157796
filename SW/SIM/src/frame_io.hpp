// Reading and writing driver-protocol frames on a blocking socket.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kavrix/driver_protocol.hpp"

namespace kavrix::sim {

class FrameReader {
 public:
  enum class Result { Frame, Closed, Broken };

  explicit FrameReader(int fd) noexcept : fd_(fd) {}
  // Blocks for the next whole frame. The body stays valid until the next call.
  Result next(proto::Header& header, std::span<const uint8_t>& body);
  // Whether bytes of a next frame are already buffered.
  bool hasBuffered() const noexcept { return end_ > begin_; }

 private:
  bool fill(std::size_t need);

  int fd_;
  // Big enough for the largest frame a client may send.
  std::array<uint8_t, proto::kHeaderBytes + 8 + proto::kMaxInputBytes> buf_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Sends one frame in one gathered write: the header, `fixed` (status words)
// and the body, given in up to kMaxBodyPieces pieces (a FIFO run read: its
// index, then the ring's bytes in two pieces when they wrap). False when the
// peer is gone.
inline constexpr std::size_t kMaxBodyPieces = 3;
bool send_frame(int fd, proto::FrameType type, std::span<const uint8_t> fixed,
                std::span<const std::span<const uint8_t>> body = {}) noexcept;

// A reply of two u32 words (status and count), the shape of most replies.
bool send_words(int fd, proto::FrameType type, uint32_t first, uint32_t second) noexcept;

}  // namespace kavrix::sim
