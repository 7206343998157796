/*
 * Hands sample rows from a producer to a consumer through one fixed stretch of memory and a
 * bounded queue of entries for blocks, losses and the end. The producer fills what writable()
 * gives it outside the lock, then publishes it with push_block(). The consumer reads front(), then
 * frees the entry with pop() or keeps rows past their place in the queue with hold() until
 * release(). The spans map records each queued or held stretch by its first slot, and whatever no
 * span covers is free to write.
 */
#include "kavrix/acq/sample_ring.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "kavrix/page_memory.hpp"

namespace kavrix::acq {

void Wakeup::notify() {
  {
    std::lock_guard lock(mutex_);
    ++seq_;
  }
  cv_.notify_all();
}

// The caller reads seq() before it looks for work and passes that value here, so a notify()
// between the look and this wait has already changed the count and the wait returns at once.
void Wakeup::wait(uint64_t seen, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, timeout, [&] { return seq_ != seen; });
}

uint64_t Wakeup::seq() {
  std::lock_guard lock(mutex_);
  return seq_;
}

SampleRing::SampleRing(std::size_t conversions, Wakeup& wakeup, std::size_t events)
    : capacity_(std::max<std::size_t>(conversions, 1)),
      memory_(std::make_unique<PageMemory>(capacity_ * kChannels * sizeof(int16_t))),
      samples_(reinterpret_cast<int16_t*>(memory_->data())),
      events_(std::max<std::size_t>(events, 4)),
      wakeup_(wakeup) {}

SampleRing::~SampleRing() = default;

std::span<int16_t> SampleRing::writable(std::size_t max) {
  std::lock_guard lock(mutex_);
  // Two queue entries stay free for a hole and the end.
  if (evHead_ - evTail_ + 2 >= events_.size() || max == 0) return {};
  // Empty: start again at the ring's start. A consumer that keeps up then
  // reuses the same few cache-warm pages instead of touching all of them.
  if (spans_.empty()) write_ = 0;
  // Walk forward past spans in use, wrapping once, to the first free slot.
  bool wrapped = false;
  // With capacity 100, spans 0-40 and 60-80 and write_ at 40, the next span starts at 60, so at
  // most 20 rows are offered.
  for (;;) {
    auto next = spans_.lower_bound(write_);
    if (next != spans_.begin()) {
      const auto before = std::prev(next);
      if (before->second.end > write_) {  // inside a span: cannot happen, but never write over one
        write_ = before->second.end;
        continue;
      }
    }
    const std::size_t limit = next == spans_.end() ? capacity_ : next->first;
    if (limit > write_) {
      const std::size_t n = std::min(limit - write_, max);
      return {samples_ + write_ * kChannels, n * kChannels};
    }
    if (next != spans_.end()) {
      write_ = next->second.end;
      continue;
    }
    if (wrapped) return {};  // every slot is queued or held
    wrapped = true;
    write_ = 0;
  }
}

void SampleRing::push(const Entry& e) {
  {
    std::unique_lock lock(mutex_);
    // A full queue blocks the producer here until pop(), or a hold() that uses up the front entry,
    // makes room.
    roomCv_.wait(lock, [&] { return evHead_ - evTail_ < events_.size(); });
    events_[evHead_ % events_.size()] = e;
    ++evHead_;
    if (e.kind == Kind::Block && e.count > 0) {
      spans_[e.offset] = {e.offset + static_cast<std::size_t>(e.count), 0};
      used_ += e.count;
      write_ = e.offset + e.count;
    }
  }
  wakeup_.notify();
}

void SampleRing::push_block(uint64_t first, uint64_t count, int64_t hostNs) {
  // Only writable() and push() move write_, so it still names the start of the stretch last given
  // out. Both calls therefore belong to one producer thread.
  push({Kind::Block, first, count, LossCause::Fifo, write_, hostNs});
}

void SampleRing::push_loss(const Loss& loss) { push({Kind::Loss, loss.first, loss.count, loss.cause, 0, 0}); }

void SampleRing::push_end(SourceEnd end) {
  {
    // The end is stored before its entry is queued, so a consumer that meets the entry finds end()
    // already filled in.
    std::lock_guard lock(mutex_);
    end_ = std::move(end);
  }
  push({Kind::End, 0, 0, LossCause::Fifo, 0, 0});
}

std::optional<SampleRing::Item> SampleRing::front() {
  std::lock_guard lock(mutex_);
  if (evTail_ == evHead_) return std::nullopt;
  const Entry& e = events_[evTail_ % events_.size()];
  // The codes point into the ring itself and stay intact only until the entry is popped or, for
  // held rows, released.
  Item item{e.kind, e.first, e.count, e.cause, {}, e.hostNs};
  if (e.kind == Kind::Block) item.codes = {samples_ + e.offset * kChannels, e.count * kChannels};
  return item;
}

void SampleRing::pop() {
  {
    std::lock_guard lock(mutex_);
    if (evTail_ == evHead_) return;
    const Entry& e = events_[evTail_ % events_.size()];
    if (e.kind == Kind::Block && e.count > 0) {
      spans_.erase(e.offset);
      used_ -= e.count;
    }
    ++evTail_;
  }
  roomCv_.notify_all();
}

SampleRing::Ticket SampleRing::hold(uint64_t rows) {
  bool popped = false;
  Ticket ticket;
  {
    std::lock_guard lock(mutex_);
    if (evTail_ == evHead_) throw std::logic_error("SampleRing::hold: the queue is empty");
    Entry& e = events_[evTail_ % events_.size()];
    if (e.kind != Kind::Block || rows == 0 || rows > e.count)
      throw std::logic_error("SampleRing::hold: the front is not a block of that many conversions");
    // Holding 3 rows of a block of 8 at slot 10 leaves span 10-13 under the ticket's serial and
    // 13-18 queued, and the entry now starts at slot 13 with 5 rows.
    ticket = {e.offset, ++holds_};
    const std::size_t n = static_cast<std::size_t>(rows);
    // The queued span splits into the held part and the rest, still queued.
    spans_[e.offset] = {e.offset + n, ticket.serial};
    if (rows < e.count) spans_[e.offset + n] = {e.offset + static_cast<std::size_t>(e.count), 0};
    // used_ stays as it is, because held rows still occupy the ring; release() lowers both
    // counters.
    held_ += n;
    e.first += rows;
    e.count -= rows;
    e.offset += n;
    if (e.count == 0) {
      ++evTail_;
      popped = true;
    }
  }
  if (popped) roomCv_.notify_all();
  return ticket;
}

void SampleRing::release(Ticket ticket) {
  std::lock_guard lock(mutex_);
  const auto it = spans_.find(ticket.slot);
  // Serial 0 marks a queued span, which no ticket may free. A ticket whose slot has since been
  // reused carries an older serial and is ignored.
  if (it == spans_.end() || it->second.holdSerial != ticket.serial || ticket.serial == 0) return;
  const std::size_t n = it->second.end - it->first;
  spans_.erase(it);
  held_ -= n;
  used_ -= n;
}

std::size_t SampleRing::used() {
  std::lock_guard lock(mutex_);
  return used_;
}

std::size_t SampleRing::held() {
  std::lock_guard lock(mutex_);
  return held_;
}

}  // namespace kavrix::acq
