// The bounded ring between a stream's reader thread and its consumer,
// allocated once. The reader reads straight into the ring's free space and
// hands the consumer views of it; a hole or the end travels in the same
// queue, in order. One producer, one consumer.
//
// The consumer may also hold part of a block after it left the queue (a
// view handed to someone else): its room is then not reused until it is
// released, from any thread. The reader writes around held spans, so the
// room left is the capacity less what is queued and held; when none is
// left, the reader's conversions are lost as `recorder`, never written
// over a held span.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kavrix/acq/block.hpp"
namespace kavrix {
class PageMemory;  // the ring's pages, mapped once (on huge pages where the kernel allows)
}

namespace kavrix::acq {

// Wakes a consumer that waits on several rings at once.
class Wakeup {
 public:
  void notify();
  // Waits until notify() was called after `seen` was taken, or `timeout`.
  void wait(uint64_t seen, std::chrono::milliseconds timeout);
  uint64_t seq();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t seq_ = 0;
};

struct SourceEnd {
  bool failed = false;
  bool boardLeft = false;
  bool stopped = false;  // ended by request before its planned end
  std::string error;
};

class SampleRing {
 public:
  enum class Kind { Block, Loss, End };
  struct Item {
    Kind kind;
    uint64_t first = 0;
    uint64_t count = 0;
    LossCause cause = LossCause::Fifo;
    std::span<const int16_t> codes;
    int64_t hostNs = 0;
  };

  SampleRing(std::size_t conversions, Wakeup& wakeup, std::size_t events = 4096);
  ~SampleRing();
  SampleRing(const SampleRing&) = delete;
  SampleRing& operator=(const SampleRing&) = delete;

  // Producer. Contiguous free room for at most `max` conversions (empty
  // when the ring is full); fill it, then push_block the part filled
  // (before the next writable()).
  std::span<int16_t> writable(std::size_t max);
  void push_block(uint64_t first, uint64_t count, int64_t hostNs);
  // Holes and the end wait for room in the queue (the consumer always
  // drains), so neither is ever dropped.
  void push_loss(const Loss& loss);
  void push_end(SourceEnd end);

  // Consumer. The oldest item, without removing it; pop() releases it (and
  // a block's room).
  std::optional<Item> front();
  void pop();
  // Consumer. Takes the first `rows` (1..count) conversions of the front
  // item, a block, out of the queue but keeps their room until
  // release(ticket); the rest of the block stays at the front (front()
  // then starts `rows` later). The codes front() showed stay valid and
  // unchanged until the release. Throws std::logic_error when the front
  // is not a block or `rows` is out of range.
  struct Ticket {
    std::size_t slot = 0;
    uint64_t serial = 0;  // tells a stale ticket from a later hold of the same slot
  };
  Ticket hold(uint64_t rows);
  // Gives a held span's room back. Any thread, once per ticket; never
  // blocks on the producer. A ticket already released is ignored.
  void release(Ticket ticket);
  const SourceEnd& end() const { return end_; }  // valid once an End item was seen

  std::size_t capacity() const { return capacity_; }
  std::size_t used();  // conversions queued or held
  std::size_t held();  // conversions held

 private:
  struct Entry {
    Kind kind;
    uint64_t first, count;
    LossCause cause;
    std::size_t offset;
    int64_t hostNs;
  };
  struct Span {
    std::size_t end;
    uint64_t holdSerial;  // 0: queued
  };
  void push(const Entry& e);

  const std::size_t capacity_;
  std::unique_ptr<PageMemory> memory_;  // not zero-filled: the reader writes before the consumer reads
  int16_t* samples_;
  std::vector<Entry> events_;
  Wakeup& wakeup_;
  std::mutex mutex_;
  std::condition_variable roomCv_;
  // Spans of the buffer in use (queued or held), by first conversion slot.
  // Held spans may be released in any order, so free room is wherever no
  // span lies, not just behind the oldest block.
  std::map<std::size_t, Span> spans_;
  std::size_t write_ = 0;                // the producer's next slot
  std::size_t used_ = 0, held_ = 0;
  uint64_t holds_ = 0;                   // holds made, ever
  std::size_t evHead_ = 0, evTail_ = 0;  // events pushed / popped, ever
  SourceEnd end_;
};

// A held span of a ring, released when this goes. Keeps the ring (and so
// its memory) alive as long as the span is held.
class RingHold {
 public:
  RingHold() = default;
  RingHold(std::shared_ptr<SampleRing> ring, SampleRing::Ticket ticket) : ring_(std::move(ring)), ticket_(ticket) {}
  ~RingHold() { reset(); }
  RingHold(RingHold&& o) noexcept : ring_(std::move(o.ring_)), ticket_(o.ticket_) {}
  RingHold& operator=(RingHold&& o) noexcept {
    if (this != &o) {
      reset();
      ring_ = std::move(o.ring_);
      ticket_ = o.ticket_;
    }
    return *this;
  }
  void reset() {
    if (ring_) ring_->release(ticket_);
    ring_.reset();
  }

 private:
  std::shared_ptr<SampleRing> ring_;
  SampleRing::Ticket ticket_;
};

}  // namespace kavrix::acq
