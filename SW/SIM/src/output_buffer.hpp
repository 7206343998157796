// The output bytes of one driver request: bytes of its own, reused from
// request to request of a connection and never zero-filled, optionally
// followed by bytes borrowed straight from the FIFO's ring (a FIFO read: no
// copy at all).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kavrix::sim {

class OutputBuffer {
 public:
  using Segments = std::array<std::span<const uint8_t>, 3>;

  // Makes the output n bytes of its own and returns them; their contents
  // are unspecified.
  uint8_t* resize(std::size_t n) {
    if (n > capacity_) {
      bytes_ = std::make_unique_for_overwrite<uint8_t[]>(n);
      capacity_ = n;
    }
    segments_ = {std::span<const uint8_t>(bytes_.get(), n), {}, {}};
    return bytes_.get();
  }
  // Appends two spans of memory someone else owns after the bytes of its
  // own (if any); they must stay valid until the reply is sent.
  void borrow(std::span<const uint8_t> first, std::span<const uint8_t> second) noexcept {
    segments_[1] = first;
    segments_[2] = second;
  }
  void clear() noexcept { segments_ = {}; }
  std::size_t size() const noexcept { return segments_[0].size() + segments_[1].size() + segments_[2].size(); }
  // The bytes of its own (after resize()).
  uint8_t* data() noexcept { return bytes_.get(); }
  // The output in order: its own bytes, then the borrowed ones.
  const Segments& segments() const noexcept { return segments_; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  std::size_t capacity_ = 0;
  Segments segments_{};
};

}  // namespace kavrix::sim
