// The bounded ring between a stream's reader thread and its consumer,
// allocated once. The reader reads straight into the ring's free space and
// hands the consumer views of it; a hole or the end travels in the same
// queue, in order. One producer, one consumer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kavrix/acq/block.hpp"
#include "kavrix/acq/ring_memory.hpp"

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

struct StreamEnd {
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

  // Producer. Contiguous free room for at most `max` conversions (empty
  // when the ring is full); fill it, then push_block the part filled.
  std::span<int16_t> writable(std::size_t max);
  void push_block(uint64_t first, uint64_t count, int64_t hostNs);
  // Holes and the end wait for room in the queue (the consumer always
  // drains), so neither is ever dropped.
  void push_loss(const Loss& loss);
  void push_end(StreamEnd end);

  // Consumer. The oldest item, without removing it; pop() releases it (and
  // a block's room).
  std::optional<Item> front();
  void pop();
  const StreamEnd& end() const { return end_; }  // valid once an End item was seen

  std::size_t capacity() const { return capacity_; }
  std::size_t used();

 private:
  struct Entry {
    Kind kind;
    uint64_t first, count;
    LossCause cause;
    std::size_t offset;
    int64_t hostNs;
  };
  void push(const Entry& e);

  const std::size_t capacity_;
  RingMemory memory_;  // not zero-filled: the reader writes before the consumer reads
  int16_t* samples_;
  std::vector<Entry> events_;
  Wakeup& wakeup_;
  std::mutex mutex_;
  std::condition_variable roomCv_;
  uint64_t head_ = 0, tail_ = 0;        // conversions written / released, ever
  std::size_t evHead_ = 0, evTail_ = 0;  // events pushed / popped, ever
  StreamEnd end_;
};

}  // namespace kavrix::acq
