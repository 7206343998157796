#include "sample_fifo.hpp"

#include <algorithm>
#include <cstring>

#include "kavrix/driver_protocol.hpp"

namespace kavrix::sim {

namespace {
constexpr std::size_t kConv = proto::kConversionBytes;
}

SampleFifo::SampleFifo(std::size_t capacityBytes)
    : capacity_(std::max(kConv, capacityBytes / kConv * kConv)),
      ring_(capacity_),
      holeCapacity_(capacity_ / kConv),
      holes_(std::make_unique_for_overwrite<Hole[]>(holeCapacity_)) {}

uint64_t SampleFifo::headOrdinal() const noexcept { return stored_ - level_ / kConv; }

SampleFifo::Room SampleFifo::room(std::size_t count) noexcept {
  // Nothing waiting and nothing being sent: start again at the ring's start,
  // so a reader that keeps up cycles through a few cache-warm pages rather
  // than the whole ring.
  if (level_ == 0 && reserved_ == 0) head_ = 0;
  const std::size_t bytes = std::min(count, space() / kConv) * kConv;
  const std::size_t tail = (head_ + level_) % capacity_;
  const std::size_t first = std::min(bytes, capacity_ - tail);
  return {{ring_.data() + tail, first}, {ring_.data(), bytes - first}};
}

void SampleFifo::commit(std::size_t count) noexcept {
  if (count == 0) return;
  if (level_ == 0) {
    headIndex_ = produced_;  // a reader of an empty FIFO was told produced_: no hole to keep
  } else if (trailingGap_ > 0 && holeCount_ < holeCapacity_) {
    // Never full: each hole belongs to a distinct waiting conversion.
    holes_[(holeHead_ + holeCount_) % holeCapacity_] = {stored_, trailingGap_};
    ++holeCount_;
  }
  trailingGap_ = 0;
  level_ += count * kConv;
  stored_ += count;
  produced_ += count;
}

std::size_t SampleFifo::push(const uint8_t* data, std::size_t count) noexcept {
  const Room r = room(count);
  std::memcpy(r.first.data(), data, r.first.size());
  std::memcpy(r.second.data(), data + r.first.size(), r.second.size());
  const std::size_t n = r.size() / kConv;
  commit(n);
  drop(count - n);
  return n;
}

void SampleFifo::drop(std::size_t count) noexcept {
  produced_ += count;
  dropped_ += count;
  trailingGap_ += count;
  overflowBytes_ += count * kConv;
}

SampleFifo::Segments SampleFifo::take(std::size_t count) noexcept {
  const std::size_t n = count * kConv;
  const std::size_t first = std::min(n, capacity_ - head_);
  Segments s{{ring_.data() + head_, first}, {ring_.data(), n - first}};
  head_ = (head_ + n) % capacity_;
  level_ -= n;
  reserved_ += n;
  headIndex_ += count;
  // Holes now in front of the head are passed: the head's index moves over them.
  const uint64_t ordinal = headOrdinal();
  while (holeCount_ > 0 && holes_[holeHead_].before <= ordinal) {
    headIndex_ += holes_[holeHead_].length;
    holeHead_ = (holeHead_ + 1) % holeCapacity_;
    --holeCount_;
  }
  return s;
}

SampleFifo::Segments SampleFifo::reserve(std::size_t maxBytes) noexcept {
  return take(std::min(level_, maxBytes) / kConv);
}

SampleFifo::Run SampleFifo::reserveRun(std::size_t maxBytes) noexcept {
  const uint64_t first = nextIndex();
  uint64_t n = std::min(level_, maxBytes) / kConv;
  if (holeCount_ > 0) n = std::min(n, holes_[holeHead_].before - headOrdinal());
  return {first, take(static_cast<std::size_t>(n))};
}

std::size_t SampleFifo::headRunBytes() const noexcept {
  if (holeCount_ == 0) return level_;
  return static_cast<std::size_t>(holes_[holeHead_].before - headOrdinal()) * kConv;
}

void SampleFifo::clear() noexcept {
  level_ = 0;
  produced_ = 0;
  dropped_ = 0;
  trailingGap_ = 0;
  holeHead_ = 0;
  holeCount_ = 0;
}

}  // namespace kavrix::sim
