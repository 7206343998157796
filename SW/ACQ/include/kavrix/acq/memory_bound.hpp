// The one rule for buffers whose size a caller chooses (a block, a ring, an
// acquisition): refused before anything is allocated when the machine's
// memory could not hold them, instead of a multiplication that wraps or an
// allocation the kernel grants and then cannot back.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "kavrix/acq/block_reader.hpp"

namespace kavrix::acq {

// A buffer larger than memory (Python turns it into MemoryError).
class TooLarge : public std::length_error {
 public:
  using std::length_error::length_error;
};

// The machine's physical memory in bytes (sysconf); never 0.
uint64_t memory_bytes();

// Throws TooLarge when `count` items of `itemBytes` each (itemBytes >= 1)
// would need more than memory_bytes(); the message names `what` (the
// argument as the caller gave it, e.g. "block=1000") and both sizes.
// Never overflows: the count is compared with memory / itemBytes.
void check_fits(const std::string& what, uint64_t count, uint64_t itemBytes);

// What a stream of `options` would allocate for one block's array; throws
// TooLarge. Needs nothing from the board, so it comes before any request.
void check_block_fits(const ReaderOptions& options);
// The ring a stream of `ringSeconds` at `rateHz` (0: paced by triggers)
// would map; throws TooLarge.
void check_ring_fits(double ringSeconds, double rateHz);

}  // namespace kavrix::acq
