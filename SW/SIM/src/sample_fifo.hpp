// The driver's sample FIFO: a fixed-capacity ring of whole conversions.
// What does not fit is dropped and counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kavrix::sim {

class SampleFifo {
 public:
  // The capacity is rounded down to whole conversions (at least one).
  explicit SampleFifo(std::size_t capacityBytes);

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t level() const noexcept { return level_; }
  std::size_t space() const noexcept { return capacity_ - level_; }
  uint64_t overflowBytes() const noexcept { return overflowBytes_; }

  // Appends bytes (whole conversions) as far as they fit; the rest are
  // counted as overflow. Returns the bytes stored.
  std::size_t push(const uint8_t* data, std::size_t bytes) noexcept;
  // Counts bytes dropped without producing them.
  void drop(std::size_t bytes) noexcept { overflowBytes_ += bytes; }
  // Moves up to maxBytes, rounded down to whole conversions, into out.
  std::size_t pop(uint8_t* out, std::size_t maxBytes) noexcept;
  // Empties the FIFO; the overflow count is a running total and stays.
  void clear() noexcept { head_ = level_ = 0; }

 private:
  std::unique_ptr<uint8_t[]> ring_;
  std::size_t capacity_;
  std::size_t head_ = 0;   // oldest byte
  std::size_t level_ = 0;
  uint64_t overflowBytes_ = 0;
};

}  // namespace kavrix::sim
