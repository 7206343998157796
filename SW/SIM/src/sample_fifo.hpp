// The driver's sample FIFO: a fixed-capacity ring of whole conversions.
// What does not fit is dropped and counted.
//
// A read takes its bytes out of the FIFO without copying them: reserve()
// hands out the ring's own bytes (one or two segments) and release() gives
// their room back. Until then the producer writes around them, so the
// reader may send them without holding the lock that guards the FIFO.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "page_memory.hpp"

namespace kavrix::sim {

class SampleFifo {
 public:
  // The bytes of one read in FIFO order; `second` is set when they wrap.
  struct Segments {
    std::span<const uint8_t> first;
    std::span<const uint8_t> second;
    std::size_t size() const noexcept { return first.size() + second.size(); }
  };

  // The capacity is rounded down to whole conversions (at least one).
  explicit SampleFifo(std::size_t capacityBytes);

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t level() const noexcept { return level_; }
  // Room for new conversions: neither waiting nor reserved by a read.
  std::size_t space() const noexcept { return capacity_ - level_ - reserved_; }
  uint64_t overflowBytes() const noexcept { return overflowBytes_; }

  // Appends bytes (whole conversions) as far as they fit; the rest are
  // counted as overflow. Returns the bytes stored.
  std::size_t push(const uint8_t* data, std::size_t bytes) noexcept;
  // Counts bytes dropped without producing them.
  void drop(std::size_t bytes) noexcept { overflowBytes_ += bytes; }
  // Takes up to maxBytes, rounded down to whole conversions, out of the
  // FIFO. They leave the level at once; their room stays taken, and the
  // spans valid, until release(). One reader at a time.
  Segments reserve(std::size_t maxBytes) noexcept;
  void release() noexcept { reserved_ = 0; }
  // Empties the FIFO; the overflow count is a running total and stays, and
  // so does a reservation being sent.
  void clear() noexcept { level_ = 0; }

 private:
  std::size_t capacity_;
  PageMemory ring_;
  std::size_t head_ = 0;      // oldest waiting byte; reserved bytes lie just before it
  std::size_t level_ = 0;
  std::size_t reserved_ = 0;
  uint64_t overflowBytes_ = 0;
};

}  // namespace kavrix::sim
