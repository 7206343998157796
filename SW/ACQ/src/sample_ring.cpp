#include "kavrix/acq/sample_ring.hpp"

#include <algorithm>

namespace kavrix::acq {

void Wakeup::notify() {
  {
    std::lock_guard lock(mutex_);
    ++seq_;
  }
  cv_.notify_all();
}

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
      memory_(capacity_ * kChannels * sizeof(int16_t)),
      samples_(memory_.codes()),
      events_(std::max<std::size_t>(events, 4)),
      wakeup_(wakeup) {}

std::span<int16_t> SampleRing::writable(std::size_t max) {
  std::lock_guard lock(mutex_);
  // Two queue entries stay free for a hole and the end.
  if (evHead_ - evTail_ + 2 >= events_.size()) return {};
  // Empty: start again at the ring's start. A consumer that keeps up then
  // reuses the same few cache-warm pages instead of touching all of them.
  if (head_ == tail_) head_ = tail_ = (head_ + capacity_ - 1) / capacity_ * capacity_;
  const std::size_t free = capacity_ - static_cast<std::size_t>(head_ - tail_);
  const std::size_t offset = static_cast<std::size_t>(head_ % capacity_);
  const std::size_t n = std::min({free, capacity_ - offset, max});
  return {samples_ + offset * kChannels, n * kChannels};
}

void SampleRing::push(const Entry& e) {
  {
    std::unique_lock lock(mutex_);
    roomCv_.wait(lock, [&] { return evHead_ - evTail_ < events_.size(); });
    events_[evHead_ % events_.size()] = e;
    ++evHead_;
    if (e.kind == Kind::Block) head_ += e.count;
  }
  wakeup_.notify();
}

void SampleRing::push_block(uint64_t first, uint64_t count, int64_t hostNs) {
  push({Kind::Block, first, count, LossCause::Fifo, static_cast<std::size_t>(head_ % capacity_), hostNs});
}

void SampleRing::push_loss(const Loss& loss) { push({Kind::Loss, loss.first, loss.count, loss.cause, 0, 0}); }

void SampleRing::push_end(StreamEnd end) {
  {
    std::lock_guard lock(mutex_);
    end_ = std::move(end);
  }
  push({Kind::End, 0, 0, LossCause::Fifo, 0, 0});
}

std::optional<SampleRing::Item> SampleRing::front() {
  std::lock_guard lock(mutex_);
  if (evTail_ == evHead_) return std::nullopt;
  const Entry& e = events_[evTail_ % events_.size()];
  Item item{e.kind, e.first, e.count, e.cause, {}, e.hostNs};
  if (e.kind == Kind::Block) item.codes = {samples_ + e.offset * kChannels, e.count * kChannels};
  return item;
}

void SampleRing::pop() {
  {
    std::lock_guard lock(mutex_);
    if (evTail_ == evHead_) return;
    const Entry& e = events_[evTail_ % events_.size()];
    if (e.kind == Kind::Block) tail_ += e.count;
    ++evTail_;
  }
  roomCv_.notify_all();
}

std::size_t SampleRing::used() {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(head_ - tail_);
}

}  // namespace kavrix::acq
