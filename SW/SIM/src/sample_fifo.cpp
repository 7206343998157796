#include "sample_fifo.hpp"

#include <algorithm>
#include <cstring>

#include "kavrix/driver_protocol.hpp"

namespace kavrix::sim {

namespace {
constexpr std::size_t kConv = proto::kConversionBytes;
}

SampleFifo::SampleFifo(std::size_t capacityBytes)
    : capacity_(std::max(kConv, capacityBytes / kConv * kConv)), ring_(capacity_) {}

std::size_t SampleFifo::push(const uint8_t* data, std::size_t bytes) noexcept {
  const std::size_t n = std::min(bytes, space());
  overflowBytes_ += bytes - n;
  if (n == 0) return 0;
  std::size_t tail = (head_ + level_) % capacity_;
  const std::size_t first = std::min(n, capacity_ - tail);
  std::memcpy(ring_.data() + tail, data, first);
  std::memcpy(ring_.data(), data + first, n - first);
  level_ += n;
  return n;
}

SampleFifo::Segments SampleFifo::reserve(std::size_t maxBytes) noexcept {
  const std::size_t n = std::min(level_, maxBytes / kConv * kConv);
  const std::size_t first = std::min(n, capacity_ - head_);
  Segments s{{ring_.data() + head_, first}, {ring_.data(), n - first}};
  head_ = (head_ + n) % capacity_;
  level_ -= n;
  reserved_ += n;
  return s;
}

}  // namespace kavrix::sim
