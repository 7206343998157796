#include "kavrix/acq/memory_bound.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "kavrix/acq/block.hpp"
#include "kavrix/acq/board_source.hpp"

namespace kavrix::acq {

namespace {

std::string gib(long double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1Lf GiB", bytes / (1024.0L * 1024 * 1024));
  return text;
}

}  // namespace

uint64_t memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return UINT64_MAX;  // unknown: let the allocator decide
  const auto p = static_cast<uint64_t>(pages), s = static_cast<uint64_t>(page);
  return p > UINT64_MAX / s ? UINT64_MAX : p * s;
}

void check_fits(const std::string& what, uint64_t count, uint64_t itemBytes) {
  itemBytes = std::max<uint64_t>(itemBytes, 1);
  const uint64_t memory = memory_bytes();
  if (count <= memory / itemBytes) return;
  throw TooLarge(what + " needs " + gib(static_cast<long double>(count) * itemBytes) +
                 ", more than this machine's memory (" + gib(memory) + "); give a smaller value");
}

void check_block_fits(const ReaderOptions& options) {
  // Views of the ring never reach the block's size, but one rule for every kind reads simpler.
  if (!options.block) return;
  const uint64_t row = std::max<std::size_t>(options.channels.size(), 1) *
                       (options.volts ? sizeof(double) : sizeof(int16_t));
  check_fits("block=" + std::to_string(*options.block), *options.block, row);
}

void check_ring_fits(double ringSeconds, double rateHz) {
  // Eight channels of codes, whatever the stream keeps.
  check_fits("ring_seconds=" + std::to_string(ringSeconds), ring_conversions(rateHz, ringSeconds),
             kChannels * sizeof(int16_t));
}

}  // namespace kavrix::acq
