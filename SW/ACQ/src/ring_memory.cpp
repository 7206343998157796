#include "kavrix/acq/ring_memory.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <new>

namespace kavrix::acq {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;  // x86-64, AArch64 with 4 KiB pages
constexpr std::size_t round_up(std::size_t n, std::size_t to) noexcept { return (n + to - 1) / to * to; }
}  // namespace

RingMemory::RingMemory(std::size_t bytes) {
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
    // 4 s at 200 kSPS is 12.8 MB: some 3200 first-touch faults on 4 KiB
    // pages, each costly on a virtualised host, against a handful on huge
    // pages. Without huge pages the advice fails and plain pages serve.
    (void)::madvise(data_, want, MADV_HUGEPAGE);
  }
  mapped_ = want;
}

RingMemory::~RingMemory() { ::munmap(data_, mapped_); }

}  // namespace kavrix::acq
