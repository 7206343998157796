// A large buffer taken straight from the kernel as anonymous pages, backed
// by transparent huge pages where the system offers them. Pages are only
// committed when first written, so an unused buffer costs no memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavrix::sim {

class PageMemory {
 public:
  // bytes > 0. Throws std::bad_alloc when the kernel refuses the mapping.
  explicit PageMemory(std::size_t bytes);
  ~PageMemory();
  PageMemory(const PageMemory&) = delete;
  PageMemory& operator=(const PageMemory&) = delete;

  uint8_t* data() const noexcept { return data_; }

 private:
  uint8_t* data_ = nullptr;
  std::size_t mapped_ = 0;
};

}  // namespace kavrix::sim
