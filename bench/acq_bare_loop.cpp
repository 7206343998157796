// The bare loop the recording benchmark measures `kavrix record` against:
// open the first board (configured beforehand), initialise the FIFO,
// start, then read runs with Kavrix_ReadFIFORun and write(2) their bytes
// to a file until N conversion indexes are accounted for, waiting 100 ms
// whenever the FIFO is drained (the recorder's polling period at this rate).
//
//   acq_bare_loop OUTPUT CONVERSIONS
//
// Prints "read R lost L" and exits 0 when nothing was lost.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "library_loader.hpp"

namespace {

void write_all(int fd, const uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) throw std::runtime_error("write failed");
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: acq_bare_loop OUTPUT CONVERSIONS\n");
    return 2;
  }
  try {
    const uint64_t total = std::strtoull(argv[2], nullptr, 10);
    const int fd = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error(std::string("cannot create ") + argv[1]);
    kavrix::bench::LibraryLoader lib(std::filesystem::current_path().string());
    const uint8_t dev = lib.open_first();
    if (!lib.Kavrix_InitFIFO(dev) || !lib.Kavrix_ADCStart(dev)) throw std::runtime_error("cannot start");
    std::vector<uint8_t> buf(1 << 20);  // the recorder's largest read
    uint64_t expected = 0, read = 0, lost = 0;
    while (expected < total) {
      uint32_t got = 0;
      uint64_t first = 0;
      const uint64_t want = std::min<uint64_t>(buf.size() / 16, total - expected);
      if (!lib.Kavrix_ReadFIFORun(dev, buf.data(), static_cast<uint32_t>(want * 16), &got, &first))
        throw std::runtime_error("read failed");
      if (first > expected) lost += first - expected, expected = first;
      const uint64_t n = std::min<uint64_t>(got / 16, total - expected);
      write_all(fd, buf.data(), n * 16);
      read += n;
      expected += n;
      if (got < want * 16) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    lib.Kavrix_ADCStop(dev);
    lib.Kavrix_CloseDevice(dev);
    ::close(fd);
    std::printf("read %llu lost %llu\n", static_cast<unsigned long long>(read), static_cast<unsigned long long>(lost));
    return lost == 0 ? 0 : 3;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "acq_bare_loop: %s\n", e.what());
    return 1;
  }
}
