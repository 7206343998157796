// The ring between reader and consumer: bounded, in order, never silent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "kavrix/acq/sample_ring.hpp"

namespace kavrix::acq {
namespace {

void put(SampleRing& ring, uint64_t first, std::size_t n) {
  auto room = ring.writable(n);
  ASSERT_EQ(room.size(), n * kChannels);
  for (std::size_t i = 0; i < n; ++i) room[i * kChannels] = static_cast<int16_t>(first + i);
  ring.push_block(first, n, 0);
}

TEST(SampleRing, RoomEndsAtTheCapacityAndReturnsAsTheConsumerReleases) {
  Wakeup w;
  SampleRing ring(10, w);
  put(ring, 0, 6);
  EXPECT_EQ(ring.writable(10).size(), 4u * kChannels);  // up to the end of the buffer
  put(ring, 6, 4);
  EXPECT_TRUE(ring.writable(1).empty());  // full
  auto item = ring.front();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->count, 6u);
  EXPECT_EQ(item->codes[5 * kChannels], 5);
  ring.pop();
  EXPECT_EQ(ring.writable(10).size(), 6u * kChannels);  // wrapped to the start
  put(ring, 10, 6);
  ring.push_loss({16, 3, LossCause::Recorder});
  ring.push_end({});
  std::vector<SampleRing::Kind> kinds;
  std::vector<uint64_t> firsts;
  while (auto it = ring.front()) {
    kinds.push_back(it->kind);
    firsts.push_back(it->first);
    if (it->kind == SampleRing::Kind::Block) {
      EXPECT_EQ(it->codes[0], static_cast<int16_t>(it->first));
    }
    ring.pop();
  }
  EXPECT_EQ(kinds, (std::vector<SampleRing::Kind>{SampleRing::Kind::Block, SampleRing::Kind::Block,
                                                  SampleRing::Kind::Loss, SampleRing::Kind::End}));
  EXPECT_EQ(firsts, (std::vector<uint64_t>{6, 10, 16, 0}));
  EXPECT_EQ(ring.used(), 0u);
}

TEST(SampleRing, AFullQueueHoldsHolesUntilTheConsumerTakesThem) {
  Wakeup w;
  SampleRing ring(1000, w, 4);
  put(ring, 0, 1);
  put(ring, 1, 1);
  EXPECT_TRUE(ring.writable(1).empty());  // blocks leave two entries for a hole and the end
  ring.push_loss({2, 1, LossCause::Fifo});
  ring.push_loss({3, 1, LossCause::Fifo});
  std::thread producer([&] {
    ring.push_loss({4, 1, LossCause::Recorder});  // waits for room
    ring.push_end({});
  });
  uint64_t holes = 0;
  bool ended = false;
  while (!ended) {
    const uint64_t seen = w.seq();
    if (auto it = ring.front()) {
      holes += it->kind == SampleRing::Kind::Loss ? it->count : 0;
      ended = it->kind == SampleRing::Kind::End;
      ring.pop();
    } else {
      w.wait(seen, std::chrono::milliseconds(100));
    }
  }
  producer.join();
  EXPECT_EQ(holes, 3u);
}


TEST(SampleRing, HeldSpansKeepTheirCodesAndTheirRoomUntilReleasedInAnyOrder) {
  Wakeup w;
  SampleRing ring(10, w);
  put(ring, 0, 4);
  put(ring, 4, 4);
  auto a = ring.front();
  const SampleRing::Ticket ta = ring.hold(3);  // part of the first block
  EXPECT_EQ(ring.front()->first, 3u);           // the rest stays queued
  EXPECT_EQ(ring.front()->codes[0], 3);
  ring.pop();
  const SampleRing::Ticket tb = ring.hold(4);  // all of the second: it leaves the queue
  EXPECT_FALSE(ring.front());
  EXPECT_EQ(ring.held(), 7u);
  EXPECT_EQ(ring.used(), 7u);
  // Only slots 8 and 9 and the released slot 3 are free; the producer
  // writes around the held spans, never over them.
  EXPECT_EQ(ring.writable(10).size(), 2u * kChannels);
  put(ring, 8, 2);
  EXPECT_EQ(ring.writable(10).size(), 1u * kChannels);
  put(ring, 10, 1);
  EXPECT_TRUE(ring.writable(10).empty());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a->codes[i * kChannels], i);
  ring.release(tb);  // out of order: the later span first
  EXPECT_EQ(ring.held(), 3u);
  EXPECT_EQ(ring.writable(10).size(), 4u * kChannels);
  put(ring, 11, 4);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a->codes[i * kChannels], i);  // still intact
  ring.release(ta);
  ring.release(ta);  // a stale ticket changes nothing
  EXPECT_EQ(ring.held(), 0u);
  EXPECT_EQ(ring.writable(10).size(), 3u * kChannels);
  std::vector<uint64_t> firsts;
  while (auto it = ring.front()) {
    for (uint64_t i = 0; i < it->count; ++i) EXPECT_EQ(it->codes[i * kChannels], static_cast<int16_t>(it->first + i));
    firsts.push_back(it->first);
    ring.pop();
  }
  EXPECT_EQ(firsts, (std::vector<uint64_t>{8, 10, 11}));
  EXPECT_EQ(ring.used(), 0u);
}

TEST(SampleRing, HoldTakesOnlyPartOfABlock) {
  Wakeup w;
  SampleRing ring(10, w);
  ring.push_loss({0, 2, LossCause::Fifo});
  EXPECT_THROW(ring.hold(1), std::logic_error);  // the front is a hole
  ring.pop();
  put(ring, 2, 3);
  EXPECT_THROW(ring.hold(0), std::logic_error);
  EXPECT_THROW(ring.hold(4), std::logic_error);
  EXPECT_EQ(ring.held(), 0u);
  EXPECT_EQ(ring.front()->count, 3u);
}

// Holds released by another thread, in a shuffled order, while the producer
// keeps writing: every held span reads back its own codes at its release,
// and every conversion is either delivered or refused for want of room.
TEST(SampleRing, ReleasesFromAnotherThreadNeverLetTheProducerWriteOverAHold) {
  Wakeup w;
  SampleRing ring(64, w);
  constexpr uint64_t kTotal = 20000;
  std::atomic<bool> producing{true};
  uint64_t refused = 0;
  std::thread producer([&] {
    for (uint64_t next = 0; next < kTotal;) {
      const std::size_t want = std::min<uint64_t>(1 + next % 7, kTotal - next);  // never past the total
      auto room = ring.writable(want);
      if (room.empty()) {
        ++refused;
        ++next;  // lost as the stream would count it
        continue;
      }
      const std::size_t n = room.size() / kChannels;
      for (std::size_t i = 0; i < n; ++i)
        for (int c = 0; c < kChannels; ++c) room[i * kChannels + c] = static_cast<int16_t>(next + i + c);
      ring.push_block(next, n, 0);
      next += n;
    }
    ring.push_end({});
    producing = false;
  });
  struct Held {
    SampleRing::Ticket ticket;
    uint64_t first;
    std::span<const int16_t> codes;
  };
  std::mutex heldMutex;
  std::deque<Held> held;
  std::atomic<bool> consuming{true};
  std::atomic<uint64_t> checked{0}, bad{0};
  std::thread releaser([&] {
    uint64_t turn = 0;
    for (;;) {
      std::optional<Held> h;
      {
        std::lock_guard lock(heldMutex);
        if (!held.empty()) {
          // Now the oldest, now the newest.
          if (++turn % 3 == 0) {
            h = held.back();
            held.pop_back();
          } else {
            h = held.front();
            held.pop_front();
          }
        }
      }
      if (!h) {
        if (!consuming) return;
        std::this_thread::yield();
        continue;
      }
      for (std::size_t i = 0; i < h->codes.size(); ++i)
        if (h->codes[i] != static_cast<int16_t>(h->first + i / kChannels + i % kChannels)) ++bad;
      checked += h->codes.size() / kChannels;
      ring.release(h->ticket);
    }
  });
  uint64_t delivered = 0;
  for (bool ended = false; !ended;) {
    const uint64_t seen = w.seq();
    while (auto it = ring.front()) {
      if (it->kind == SampleRing::Kind::End) {
        ended = true;
        ring.pop();
        break;
      }
      const uint64_t rows = it->count > 1 ? it->count / 2 : 1;  // split blocks too
      const SampleRing::Ticket t = ring.hold(rows);
      std::lock_guard lock(heldMutex);
      held.push_back({t, it->first, it->codes.first(rows * kChannels)});
      delivered += rows;
    }
    if (!ended) w.wait(seen, std::chrono::milliseconds(10));
  }
  consuming = false;
  producer.join();
  releaser.join();
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_EQ(checked.load(), delivered);
  EXPECT_EQ(delivered + refused, kTotal);
  EXPECT_GT(delivered, 0u);
  EXPECT_EQ(ring.used(), 0u);
}

}  // namespace
}  // namespace kavrix::acq
