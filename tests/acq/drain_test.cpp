// The drain contract's helpers: items come out in order, a batch stops at
// the End item, and drain_to_end() keeps taking until a producer whose
// holes and end wait for queue room has pushed its end and can be joined.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kavrix/acq/source.hpp"

namespace kavrix::acq {
namespace {

// A producer thread of our own behind the Source interface.
class ThreadSource final : public Source {
 public:
  ThreadSource(std::size_t events, Wakeup& w) : ring_(std::make_shared<SampleRing>(100, w, events)) {}
  void request_stop() override {}
  SampleRing& ring() override { return *ring_; }
  const std::shared_ptr<SampleRing>& shared_ring() const override { return ring_; }
  uint64_t first_index() const override { return 0; }
  int64_t start_ns() const override { return 0; }
  SourceProgress progress() const override { return {}; }

 private:
  std::shared_ptr<SampleRing> ring_;
};

void put(SampleRing& ring, uint64_t first) {
  auto room = ring.writable(1);
  ASSERT_EQ(room.size(), std::size_t{kChannels});
  room[0] = static_cast<int16_t>(first);
  ring.push_block(first, 1, 0);
}

TEST(Drain, TakeItemsIsBoundedStopsAfterTheEndAndShowsCodesBeforeTheyGo) {
  Wakeup w;
  ThreadSource src(16, w);
  SampleRing& ring = src.ring();
  put(ring, 0);
  put(ring, 1);
  ring.push_loss({2, 5, LossCause::Fifo});
  SourceEnd end;
  end.error = "gone";
  ring.push_end(end);
  std::vector<uint64_t> seen;
  std::vector<int16_t> codes;
  auto visit = [&](const SampleRing::Item& it) {
    seen.push_back(it.first);
    if (it.kind == SampleRing::Kind::Block) codes.push_back(it.codes[0]);
  };
  const Taken first = take_items(ring, 2, visit);
  EXPECT_EQ(first.items, 2u);
  EXPECT_FALSE(first.ended);
  const Taken rest = take_items(ring, 10, visit);
  EXPECT_EQ(rest.items, 2u);
  EXPECT_TRUE(rest.ended);
  EXPECT_EQ(seen, (std::vector<uint64_t>{0, 1, 2, 0}));
  EXPECT_EQ(codes, (std::vector<int16_t>{0, 1}));
  EXPECT_EQ(ring.end().error, "gone");
  EXPECT_EQ(take_items(ring, 10, visit).items, 0u);  // empty: returns at once
  EXPECT_EQ(ring.used(), 0u);
}

TEST(Drain, DrainToEndLetsAProducerBlockedOnAFullQueueFinish) {
  Wakeup w;
  ThreadSource src(4, w);  // a queue of four: the holes below wait for room
  constexpr uint64_t kHoles = 200;
  std::thread producer([&] {
    for (uint64_t i = 0; i < kHoles; ++i) src.ring().push_loss({i * 2, 1, LossCause::Recorder});
    SourceEnd end;
    end.stopped = true;
    src.ring().push_end(end);
  });
  uint64_t holes = 0, last = 0;
  bool inOrder = true;
  drain_to_end(src, w, [&](const SampleRing::Item& it) {
    if (it.kind != SampleRing::Kind::Loss) return;
    inOrder &= holes == 0 || it.first == last + 2;
    last = it.first;
    ++holes;
  });
  producer.join();  // would hang had the end not been taken
  EXPECT_EQ(holes, kHoles);
  EXPECT_TRUE(inOrder);
  EXPECT_TRUE(src.ring().end().stopped);
}

}  // namespace
}  // namespace kavrix::acq
