// The output bytes of one driver request: either bytes of its own, reused
// from request to request of a connection and never zero-filled, or a
// FIFO read's bytes borrowed straight from the ring (no copy at all).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kavrix::sim {

class OutputBuffer {
 public:
  // Makes the output n bytes of its own and returns them; their contents
  // are unspecified.
  uint8_t* resize(std::size_t n) {
    if (n > capacity_) {
      bytes_ = std::make_unique_for_overwrite<uint8_t[]>(n);
      capacity_ = n;
    }
    segments_ = {std::span<const uint8_t>(bytes_.get(), n), {}};
    return bytes_.get();
  }
  // Makes the output two spans of memory someone else owns; they must stay
  // valid until the reply is sent.
  void borrow(std::span<const uint8_t> first, std::span<const uint8_t> second) noexcept {
    segments_ = {first, second};
  }
  void clear() noexcept { segments_ = {}; }
  std::size_t size() const noexcept { return segments_[0].size() + segments_[1].size(); }
  // The bytes of its own (after resize()).
  uint8_t* data() noexcept { return bytes_.get(); }
  // The output in order; the second span is empty unless borrowed.
  const std::array<std::span<const uint8_t>, 2>& segments() const noexcept { return segments_; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  std::size_t capacity_ = 0;
  std::array<std::span<const uint8_t>, 2> segments_{};
};

}  // namespace kavrix::sim
