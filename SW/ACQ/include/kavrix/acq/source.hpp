// What a consumer takes blocks, holes and the end from: a local board's
// BoardSource, or a run followed over the network (nats::RunFollower). Either
// fills a SampleRing on a thread of its own; every consumer drains it the
// same way, with take_items() and drain_to_end() below.
//
// The drain contract: holes and the end wait for room in the ring's queue
// (neither is ever dropped), so a consumer takes every item, up to and
// including the End item, or the producer blocks, and with it whoever
// stops and joins the producer. A consumer that has what it wants, or
// fails, asks the source to stop and still drains it to the end; it never
// leaves a source undrained. Held spans (RingHold) are the one exception
// the producer rides out by itself: it loses what finds no room as
// `recorder`, never waits for a release.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "kavrix/acq/sample_ring.hpp"

namespace kavrix::acq {

// What the producer has seen so far; read from any thread.
struct SourceProgress {
  uint64_t accounted = 0;  // indexes delivered or lost, from the first
  uint64_t delivered = 0;  // conversions handed to the ring
  std::array<uint64_t, kLossCauses> lost{};
  double fifoFill = 0;     // 0..1 at the last poll (a local board's FIFO)
};

class Source {
 public:
  virtual ~Source() = default;
  // Asks the producer to end; it still pushes its End item. Any thread.
  virtual void request_stop() = 0;
  virtual SampleRing& ring() = 0;
  // The ring, for holds that may outlive the source (RingHold).
  virtual const std::shared_ptr<SampleRing>& shared_ring() const = 0;
  virtual uint64_t first_index() const = 0;
  virtual int64_t start_ns() const = 0;  // CLOCK_REALTIME of the first index
  virtual SourceProgress progress() const = 0;
};

// How much one take_items() took.
struct Taken {
  std::size_t items = 0;
  bool ended = false;  // the End item was among them: nothing follows
};

// Takes at most `max` items off the front of `ring`, in order, handing each
// to `visit(const SampleRing::Item&)` before it leaves the ring (a block's
// codes are valid during the call), and stops after the End item. Never
// waits. The consumer's side, with the ring's one consumer thread.
template <class Visit>
Taken take_items(SampleRing& ring, std::size_t max, Visit&& visit) {
  Taken t;
  while (t.items < max) {
    const std::optional<SampleRing::Item> item = ring.front();
    if (!item) break;
    visit(*item);
    ring.pop();
    ++t.items;
    if (item->kind == SampleRing::Kind::End) {
      t.ended = true;
      break;
    }
  }
  return t;
}

// Takes every item of `source` up to and including its End item, each
// handed to `visit` as by take_items(), waiting on `wakeup` (the one its
// ring signals) while the ring is empty. Returns after the End item; blocks
// as long as the producer runs, so ask the source to stop first when the
// rest is not wanted.
template <class Visit>
void drain_to_end(Source& source, Wakeup& wakeup, Visit&& visit) {
  for (;;) {
    const uint64_t seen = wakeup.seq();
    if (take_items(source.ring(), SIZE_MAX, visit).ended) return;
    wakeup.wait(seen, std::chrono::milliseconds(100));
  }
}

// The same, for the rest that nobody wants: every item is dropped.
inline void drain_to_end(Source& source, Wakeup& wakeup) {
  drain_to_end(source, wakeup, [](const SampleRing::Item&) {});
}

}  // namespace kavrix::acq
