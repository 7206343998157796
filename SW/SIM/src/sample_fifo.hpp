// The driver's sample FIFO: a fixed-capacity ring of whole conversions, each
// with its index in the stream.
//
// Every conversion offered gets the next index, stored or dropped: a full
// FIFO drops the new conversion, so stored conversions stay in order and
// every hole lies between two stored ones or after the last. The holes
// between stored conversions are kept in a second ring, allocated once; each
// hole belongs to the stored conversion right after it, so there are never
// more holes than stored conversions.
//
// The producer writes new conversions straight into the ring: room() hands
// out the free bytes at the tail and commit() stores what was written there.
//
// A read takes its bytes out of the FIFO without copying them: a reserve
// call hands out the ring's own bytes (one or two segments) and release()
// gives their room back. Until then the producer writes around them, so the
// reader may send them without holding the lock that guards the FIFO.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "kavrix/page_memory.hpp"

namespace kavrix::sim {

class SampleFifo {
 public:
  // The bytes of one read in FIFO order; `second` is set when they wrap.
  struct Segments {
    std::span<const uint8_t> first;
    std::span<const uint8_t> second;
    std::size_t size() const noexcept { return first.size() + second.size(); }
  };
  // Free bytes at the tail, whole conversions, in stream order.
  struct Room {
    std::span<uint8_t> first;
    std::span<uint8_t> second;
    std::size_t size() const noexcept { return first.size() + second.size(); }
  };
  // One run of consecutive indices starting at `firstIndex`.
  struct Run {
    uint64_t firstIndex = 0;
    Segments bytes;
  };

  // The capacity is rounded down to whole conversions (at least one).
  explicit SampleFifo(std::size_t capacityBytes);

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t level() const noexcept { return level_; }
  // Room for new conversions: neither waiting nor reserved by a read.
  std::size_t space() const noexcept { return capacity_ - level_ - reserved_; }
  uint64_t overflowBytes() const noexcept { return overflowBytes_; }
  // Since the last clear(): the next index to give out, and how many of the
  // indices given out were dropped.
  uint64_t produced() const noexcept { return produced_; }
  uint64_t dropped() const noexcept { return dropped_; }
  // The index of the oldest waiting conversion; produced() when empty.
  uint64_t nextIndex() const noexcept { return level_ > 0 ? headIndex_ : produced_; }

  // Offers `count` conversions (count * 16 bytes): those that fit are
  // stored, the rest dropped. Returns the number stored.
  std::size_t push(const uint8_t* data, std::size_t count) noexcept;
  // Room for up to `count` new conversions, to be written in place and
  // stored with commit() before anything else changes the FIFO. Holds fewer
  // when the FIFO is fuller; the rest are the producer's to drop().
  Room room(std::size_t count) noexcept;
  // Stores the first `count` conversions of the last room().
  void commit(std::size_t count) noexcept;
  // Counts conversions dropped without producing their bytes (the FIFO is
  // known to be full).
  void drop(std::size_t count) noexcept;
  // Takes up to maxBytes, rounded down to whole conversions, out of the
  // FIFO, across holes (the holes passed are forgotten). They leave the
  // level at once; their room stays taken, and the spans valid, until
  // release(). One reader at a time.
  Segments reserve(std::size_t maxBytes) noexcept;
  // The same, but ending at the first hole: one run of consecutive indices.
  // An empty FIFO gives no bytes and firstIndex = produced().
  Run reserveRun(std::size_t maxBytes) noexcept;
  // The bytes of the run at the head (what reserveRun would take at most),
  // and whether a hole follows it: then it grows no more.
  std::size_t headRunBytes() const noexcept;
  bool headRunEnded() const noexcept { return level_ > 0 && (holeCount_ > 0 || trailingGap_ > 0); }
  void release() noexcept { reserved_ = 0; }
  // Empties the FIFO and starts the indices at 0 again; the overflow count
  // is a running total and stays, and so does a reservation being sent.
  void clear() noexcept;

 private:
  struct Hole {
    uint64_t before;  // ordinal of the stored conversion that follows the hole
    uint64_t length;  // conversions dropped
  };

  // Ordinal (count of conversions stored before it) of the oldest waiting one.
  uint64_t headOrdinal() const noexcept;
  Segments take(std::size_t count) noexcept;

  std::size_t capacity_;
  PageMemory ring_;
  std::size_t head_ = 0;      // oldest waiting byte; reserved bytes lie just before it
  std::size_t level_ = 0;
  std::size_t reserved_ = 0;
  uint64_t overflowBytes_ = 0;

  uint64_t stored_ = 0;       // conversions ever stored: the ordinal of the next one
  uint64_t produced_ = 0;
  uint64_t dropped_ = 0;
  uint64_t headIndex_ = 0;    // index of the oldest waiting conversion, when level_ > 0
  uint64_t trailingGap_ = 0;  // dropped since the last stored conversion

  std::size_t holeCapacity_;
  std::unique_ptr<Hole[]> holes_;  // ring, oldest first
  std::size_t holeHead_ = 0;
  std::size_t holeCount_ = 0;
};

}  // namespace kavrix::sim
