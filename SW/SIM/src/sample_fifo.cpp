#include "sample_fifo.hpp"

#include <algorithm>
#include <cstring>

#include "kavrix/driver_protocol.hpp"

namespace kavrix::sim {

namespace {
constexpr std::size_t kConv = proto::kConversionBytes;
}

SampleFifo::SampleFifo(std::size_t capacityBytes)
    : capacity_(std::max(kConv, capacityBytes / kConv * kConv)) {
  ring_ = std::make_unique_for_overwrite<uint8_t[]>(capacity_);
}

std::size_t SampleFifo::push(const uint8_t* data, std::size_t bytes) noexcept {
  const std::size_t n = std::min(bytes, space());
  overflowBytes_ += bytes - n;
  if (n == 0) return 0;
  std::size_t tail = (head_ + level_) % capacity_;
  const std::size_t first = std::min(n, capacity_ - tail);
  std::memcpy(ring_.get() + tail, data, first);
  std::memcpy(ring_.get(), data + first, n - first);
  level_ += n;
  return n;
}

std::size_t SampleFifo::pop(uint8_t* out, std::size_t maxBytes) noexcept {
  const std::size_t n = std::min(level_, maxBytes / kConv * kConv);
  if (n == 0) return 0;
  const std::size_t first = std::min(n, capacity_ - head_);
  std::memcpy(out, ring_.get() + head_, first);
  std::memcpy(out + first, ring_.get(), n - first);
  head_ = (head_ + n) % capacity_;
  level_ -= n;
  return n;
}

}  // namespace kavrix::sim
