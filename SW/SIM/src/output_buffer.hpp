// The output bytes of one driver request. Reused from request to request
// of a connection and never zero-filled, so a large FIFO read costs one copy
// out of the FIFO and nothing more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kavrix::sim {

class OutputBuffer {
 public:
  // Makes the size n and returns the bytes; their contents are unspecified.
  uint8_t* resize(std::size_t n) {
    if (n > capacity_) {
      bytes_ = std::make_unique_for_overwrite<uint8_t[]>(n);
      capacity_ = n;
    }
    size_ = n;
    return bytes_.get();
  }
  void shrink(std::size_t n) noexcept { size_ = n < size_ ? n : size_; }
  void clear() noexcept { size_ = 0; }
  std::size_t size() const noexcept { return size_; }
  uint8_t* data() noexcept { return bytes_.get(); }
  std::span<const uint8_t> bytes() const noexcept { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

}  // namespace kavrix::sim
