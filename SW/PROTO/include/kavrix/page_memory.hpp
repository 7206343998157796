// A large buffer taken straight from the kernel as anonymous pages, on
// transparent huge pages where the kernel allows them: the sample rings of
// the acquisition library and the simulated board's FIFO.
//
// Pages are committed when first written, so an unused buffer costs no
// memory, and nothing is zero-filled here (the kernel's fresh pages are
// zero). A ring is read or written pass after pass; with 4 KiB pages every
// page of a pass is a first touch or a translation miss (on a virtualised
// host each costs microseconds), with huge pages a handful.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>

namespace kavrix {

class PageMemory {
 public:
  // At least `bytes` (one page for 0). Throws std::bad_alloc when the
  // kernel refuses the mapping.
  explicit PageMemory(std::size_t bytes) {
    const bool huge = bytes >= kHugePage;
    // Huge pages need an aligned start: map one more and trim both ends.
    const std::size_t want = huge ? round_up(bytes, kHugePage) : std::max<std::size_t>(bytes, 1);
    const std::size_t span = huge ? want + kHugePage : want;
    void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    auto* base = static_cast<uint8_t*>(p);
    data_ = base;
    if (huge) {
      data_ = reinterpret_cast<uint8_t*>(round_up(reinterpret_cast<std::uintptr_t>(base), kHugePage));
      const std::size_t head = static_cast<std::size_t>(data_ - base);
      if (head > 0) ::munmap(base, head);
      if (span - head > want) ::munmap(data_ + want, span - head - want);
      // Without huge pages the advice fails and plain pages serve.
      (void)::madvise(data_, want, MADV_HUGEPAGE);
    }
    mapped_ = want;
  }
  ~PageMemory() { ::munmap(data_, mapped_); }
  PageMemory(const PageMemory&) = delete;
  PageMemory& operator=(const PageMemory&) = delete;

  uint8_t* data() const noexcept { return data_; }

 private:
  // The x86-64 and AArch64 (4 KiB granule) huge page size.
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;
  static constexpr std::size_t round_up(std::size_t n, std::size_t to) noexcept { return (n + to - 1) / to * to; }

  uint8_t* data_ = nullptr;
  std::size_t mapped_ = 0;
};

}  // namespace kavrix
