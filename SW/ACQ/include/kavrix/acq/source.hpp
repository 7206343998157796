// What a consumer takes blocks, holes and the end from: a local board's
// Stream, or a run followed over the network (nats::RemoteStream). Either
// fills a SampleRing on a thread of its own; the consumer drains it the same
// way, until its End item.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "kavrix/acq/sample_ring.hpp"

namespace kavrix::acq {

// What the producer has seen so far; read from any thread.
struct StreamProgress {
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
  virtual StreamProgress progress() const = 0;
};

}  // namespace kavrix::acq
