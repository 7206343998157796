#include "page_memory.hpp"

#include <sys/mman.h>

#include <new>

namespace kavrix::sim {

namespace {
// The x86-64 and AArch64 (4 KiB granule) huge page size.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t round_up(std::size_t n, std::size_t to) noexcept { return (n + to - 1) / to * to; }
}  // namespace

PageMemory::PageMemory(std::size_t bytes) {
  const bool huge = bytes >= kHugePage;
  // Huge pages need an aligned start: map one more and trim both ends.
  const std::size_t want = huge ? round_up(bytes, kHugePage) : bytes;
  const std::size_t span = huge ? want + kHugePage : want;
  void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  auto* base = static_cast<uint8_t*>(p);
  data_ = base;
  if (huge) {
    const auto addr = reinterpret_cast<std::uintptr_t>(base);
    data_ = reinterpret_cast<uint8_t*>(round_up(addr, kHugePage));
    const std::size_t head = static_cast<std::size_t>(data_ - base);
    if (head > 0) ::munmap(base, head);
    if (span - head > want) ::munmap(data_ + want, span - head - want);
    // A FIFO read is copied by the kernel straight out of this memory, one
    // pass over the ring at a time. With 4 KiB pages every page of a pass is
    // new to the kernel's translation caches (and on virtualised hosts each
    // costs microseconds); huge pages make that a handful. Without support
    // for them, the advice fails and plain pages serve.
    (void)::madvise(data_, want, MADV_HUGEPAGE);
  }
  mapped_ = want;
}

PageMemory::~PageMemory() { ::munmap(data_, mapped_); }

}  // namespace kavrix::sim
