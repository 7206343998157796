// A consumer of `kavrix record -o -` (bin, 8 columns, counter on AN1) that
// reads for a while, stops reading for some seconds, then reads to the
// end. Checks that AN1 steps by one from row to row (nothing lost, nothing
// repeated) and that the expected number of rows came.
//
//   kavrix record ... -o - | acq_stall_reader ROWS [STALL_AFTER_S [STALL_S]]
//
// Prints what it saw; exits 0 when every row came in order.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: acq_stall_reader ROWS [STALL_AFTER_S [STALL_S]]\n");
    return 2;
  }
  const uint64_t rows = std::strtoull(argv[1], nullptr, 10);
  const double stallAfter = argc > 2 ? std::atof(argv[2]) : 1.0;
  const double stallFor = argc > 3 ? std::atof(argv[3]) : 2.0;
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  bool stalled = false;
  std::vector<uint8_t> buf(1 << 16);
  std::size_t have = 0;  // bytes of a partial row carried over
  uint64_t seen = 0, breaks = 0;
  uint16_t last = 0;
  for (;;) {
    if (!stalled && Clock::now() - start >= std::chrono::duration<double>(stallAfter)) {
      std::this_thread::sleep_for(std::chrono::duration<double>(stallFor));  // the stall under test
      stalled = true;
    }
    const ssize_t n = ::read(STDIN_FILENO, buf.data() + have, buf.size() - have);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    const std::size_t whole = have / 16;
    for (std::size_t r = 0; r < whole; ++r) {
      uint16_t an1 = 0;
      std::memcpy(&an1, buf.data() + r * 16, 2);
      if (seen > 0 && an1 != static_cast<uint16_t>(last + 1)) ++breaks;
      last = an1;
      ++seen;
    }
    std::memmove(buf.data(), buf.data() + whole * 16, have - whole * 16);
    have -= whole * 16;
  }
  std::printf("rows %llu of %llu, counter breaks %llu, stalled %.1f s after %.1f s\n",
              static_cast<unsigned long long>(seen), static_cast<unsigned long long>(rows),
              static_cast<unsigned long long>(breaks), stalled ? stallFor : 0.0, stallAfter);
  return seen == rows && breaks == 0 && have == 0 ? 0 : 1;
}
