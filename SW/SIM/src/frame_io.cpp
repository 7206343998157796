/*
 * Cuts the byte stream of a blocking socket into whole frames and sends frames back. next() has
 * fill() receive until the header, then the body, lies contiguous in one buffer, where begin_ to
 * end_ marks the bytes received but not yet consumed. One receive may bring in several frames,
 * which later calls serve without touching the socket. send_words() goes through send_frame(),
 * which gathers header, fixed part and pieces without joining them.
 */
#include "frame_io.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include <kavrix/socket_io.hpp>

namespace kavrix::sim {

bool FrameReader::fill(std::size_t need) {
  if (end_ - begin_ >= need) return true;
  if (begin_ + need > buf_.size()) {  // make room at the end
    // This overwrites bytes already consumed, which is why an earlier body span dies with the next
    // call.
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ - begin_ < need) {
    const ssize_t n = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

FrameReader::Result FrameReader::next(proto::Header& header, std::span<const uint8_t>& body) {
  // A stream that ends between frames is Closed; one that ends with part of a header buffered is
  // Broken.
  if (!fill(proto::kHeaderBytes)) return end_ == begin_ ? Result::Closed : Result::Broken;
  const auto h = proto::decode_header(buf_.data() + begin_);
  // Frames a driver sends never come from a client.
  if (!h || static_cast<uint8_t>(h->type) >= 0x80) return Result::Broken;
  if (!fill(proto::kHeaderBytes + h->length)) return Result::Broken;
  header = *h;
  body = std::span<const uint8_t>(buf_.data() + begin_ + proto::kHeaderBytes, h->length);
  begin_ += proto::kHeaderBytes + h->length;
  return Result::Frame;
}

bool send_frame(int fd, proto::FrameType type, std::span<const uint8_t> fixed,
                std::span<const std::span<const uint8_t>> body) noexcept {
  if (body.size() > kMaxBodyPieces) return false;
  // The header's length counts the fixed part and the pieces, not the header itself.
  std::size_t length = fixed.size();
  for (const auto& piece : body) length += piece.size();
  uint8_t head[proto::kHeaderBytes];
  proto::encode_header(head, {static_cast<uint32_t>(length), type});
  iovec iov[2 + kMaxBodyPieces] = {{head, sizeof head}, {const_cast<uint8_t*>(fixed.data()), fixed.size()}};
  int count = 2;
  for (const auto& piece : body) {
    if (piece.empty()) continue;
    iov[count++] = {const_cast<uint8_t*>(piece.data()), piece.size()};
  }
  // A blocking socket: a send that would block means the peer is gone.
  return proto::send_all_iovecs(fd, iov, count, 0, [] { return false; });
}

bool send_words(int fd, proto::FrameType type, uint32_t first, uint32_t second) noexcept {
  uint8_t words[8];
  proto::put_u32(words, first);
  proto::put_u32(words + 4, second);
  return send_frame(fd, type, words);
}

}  // namespace kavrix::sim
