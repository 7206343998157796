// The sample ring's memory: anonymous pages mapped once, on transparent
// huge pages where the kernel allows them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavrix::acq {

class RingMemory {
 public:
  // At least `bytes`, not zero-filled by us (the kernel's fresh pages are
  // zero). Throws std::bad_alloc.
  explicit RingMemory(std::size_t bytes);
  ~RingMemory();
  RingMemory(const RingMemory&) = delete;
  RingMemory& operator=(const RingMemory&) = delete;

  int16_t* codes() const noexcept { return reinterpret_cast<int16_t*>(data_); }

 private:
  uint8_t* data_ = nullptr;
  std::size_t mapped_ = 0;
};

}  // namespace kavrix::acq
