// The ring between reader and consumer: bounded, in order, never silent.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kavrix::acq
