/*
 * Keeps the newest conversions in a ring of fixed size, where index i lives in slot i % capacity_.
 * Both append and lose move end_ forward, update the stored bits, drop holes that have left the
 * ring and then refresh the min/max blocks they touched. Since begin() follows from end_, the new
 * end must be set before anything that asks what is still held. Queries clip their span to the
 * held indexes first, because an older or newer index would land on another conversion's slot.
 */
#include "history.hpp"

#include <cstring>

namespace kavrix::scope {

namespace {
constexpr uint64_t kLeaf = 16;  // conversions per block of the lowest level
constexpr uint64_t kFan = 4;    // blocks of one level per block of the next
}  // namespace

std::optional<std::size_t> history_conversions(double rateHz, double seconds) {
  const double n = rateHz * seconds;
  // Written as a negated <= because every comparison with NaN is false. The limit also keeps the
  // cast below within range.
  if (!(n <= 0x1p40)) return std::nullopt;  // NaN too
  return static_cast<std::size_t>(std::max(1.0, n));
}

// Gives the constructor and bytes_for the same sizes. For 1,000,000 conversions the blocks grow
// 16, 64, 256, 1024, 4096, 16384, and the capacity is 62 top blocks, or 1,015,808.
History::Layout History::layout(std::size_t conversions) {
  Layout l;
  // With at least 256 conversions, even the smallest block is no more than 1/16 of the history.
  conversions = std::max<std::size_t>(conversions, kLeaf * 16);
  // Levels up to a top block of at most 1/16 of the history, so that
  // rounding the capacity up to it costs little.
  l.blockSize.push_back(kLeaf);
  while (l.blockSize.back() * kFan * 16 <= conversions) l.blockSize.push_back(l.blockSize.back() * kFan);
  const uint64_t top = l.blockSize.back();
  // The top block is a multiple of every smaller one, so the capacity is too. The ring's wrap
  // therefore never splits a block, and block k of a level can live at k modulo that level's block
  // count.
  l.capacity = static_cast<std::size_t>((conversions + top - 1) / top * top);
  return l;
}

// Must count what the constructor allocates. For 256 conversions that is 4096 bytes of codes, 32
// of stored bits and 512 for 16 blocks: 4640. The list of holes is not included.
uint64_t History::bytes_for(std::size_t conversions) {
  const Layout l = layout(conversions);
  uint64_t bytes = l.capacity * kChannels * sizeof(int16_t) + (l.capacity + 63) / 64 * sizeof(uint64_t);
  for (uint64_t bs : l.blockSize) bytes += l.capacity / bs * sizeof(Extents);
  return bytes;
}

History::History(std::size_t conversions, uint64_t first) : first_(first), end_(first) {
  Layout l = layout(conversions);
  capacity_ = l.capacity;
  blockSize_ = std::move(l.blockSize);
  base_.assign(capacity_ * kChannels, 0);
  stored_.assign((capacity_ + 63) / 64, 0);
  for (uint64_t bs : blockSize_) levels_.emplace_back(capacity_ / bs);
}

bool History::stored(uint64_t i) const {
  // Without this check an index outside the ring would read the bit of whichever conversion now
  // uses its slot.
  if (i < begin() || i >= end_) return false;
  const std::size_t s = slot(i);
  return (stored_[s / 64] >> (s % 64)) & 1;
}

void History::set_stored(uint64_t a, uint64_t b, bool on) {
  for (uint64_t i = a; i < b; ++i) {
    const std::size_t s = slot(i);
    const uint64_t bit = uint64_t{1} << (s % 64);
    if (on)
      stored_[s / 64] |= bit;
    else
      stored_[s / 64] &= ~bit;
  }
}

// Trims the input to what is new and still fits, copies it into the ring, then brings bits, end,
// holes and blocks up to date in that order.
void History::append(uint64_t first, std::span<const int16_t> codes) {
  uint64_t n = codes.size() / kChannels;
  if (first + n <= end_) return;
  // With end_ at 100, 20 conversions from 90 on lose their first 10 rows and go in at 100.
  if (first < end_) {
    codes = codes.subspan((end_ - first) * kChannels);
    n -= end_ - first;
    first = end_;
  }
  // Has to come before the copy: it moves end_ up to first and clears the stored bits of the
  // skipped slots.
  if (first > end_) lose(end_, first - end_);
  if (n > capacity_) {  // only the newest fit
    codes = codes.subspan((n - capacity_) * kChannels);
    first += n - capacity_;
    n = capacity_;
  }
  uint64_t done = 0;
  while (done < n) {
    const std::size_t s = slot(first + done);
    // A run stops at the end of the ring. With 256 slots, 10 conversions starting at slot 250 go
    // in as 6 and then 4.
    const uint64_t run = std::min<uint64_t>(n - done, capacity_ - s);
    std::memcpy(&base_[s * kChannels], &codes[done * kChannels], run * kChannels * sizeof(int16_t));
    done += run;
  }
  set_stored(first, first + n, true);
  end_ = first + n;
  while (!holes_.empty() && holes_.front().first + holes_.front().count <= begin()) holes_.pop_front();
  refresh(first, end_);
}

// Records a loss from end_ up to first + count. With end_ at 100, losing 10 from 120 makes a hole
// of 100 to 129; a loss that ends at or before end_ changes nothing.
void History::lose(uint64_t first, uint64_t count, acq::LossCause cause) {
  const uint64_t last = first + count;
  if (last <= end_) return;
  first = end_;  // what was never reported before it is lost too
  // Adjoining losses of the same cause grow one entry; a different cause starts a new one, so
  // holes_ stays sorted and free of overlaps.
  if (!holes_.empty() && holes_.back().first + holes_.back().count == first && holes_.back().cause == cause)
    holes_.back().count += last - first;
  else
    holes_.push_back({first, last - first, cause});
  // A loss longer than the ring needs each slot cleared just once. Clearing matters because the
  // slots still carry the bits of older conversions.
  const uint64_t from = std::max(first, last > capacity_ ? last - capacity_ : 0);
  set_stored(from, last, false);
  end_ = last;
  while (!holes_.empty() && holes_.front().first + holes_.front().count <= begin()) holes_.pop_front();
  refresh(from, end_);
}

// Adds the stored rows of [a, b) to e. The range is not checked here, so callers clip it to held
// indexes.
void History::merge_base(Extents& e, uint64_t a, uint64_t b) const {
  for (uint64_t i = a; i < b; ++i) {
    const std::size_t s = slot(i);
    if (!((stored_[s / 64] >> (s % 64)) & 1)) continue;
    const int16_t* row = &base_[s * kChannels];
    for (int ch = 0; ch < kChannels; ++ch) e[ch].add(row[ch]);
  }
}

// Rebuilds whole blocks from the lowest level up, since each higher level reads the one below it.
// For a = 100 and b = 130, the lowest level redoes blocks 6 to 8.
void History::refresh(uint64_t a, uint64_t b) {
  if (a >= b) return;
  for (std::size_t level = 0; level < levels_.size(); ++level) {
    const uint64_t bs = blockSize_[level];
    auto& blocks = levels_[level];
    for (uint64_t k = a / bs; k <= (b - 1) / bs; ++k) {
      Extents e{};
      const uint64_t start = k * bs;
      const uint64_t stop = std::min(start + bs, end_);
      if (level == 0) {
        // Slots of this block outside [begin(), end_) belong to another cycle of the ring and must
        // stay out of its extremes.
        merge_base(e, std::max(start, begin()), stop);
      } else {
        // Children not yet written in this cycle hold older data.
        const uint64_t cs = blockSize_[level - 1];
        for (uint64_t c = start / cs; c * cs < stop; ++c) {
          const auto& child = levels_[level - 1][static_cast<std::size_t>(c % levels_[level - 1].size())];
          for (int ch = 0; ch < kChannels; ++ch) e[ch].add(child[ch]);
        }
      }
      blocks[static_cast<std::size_t>(k % blocks.size())] = e;
    }
  }
}

// Walks the span taking the widest aligned block that fits at each point. With blocks of 16 and
// 64, [10, 100) reads 10 to 15 singly, five blocks of 16 up to 96, then 96 to 99 singly. A block
// is used only when it lies wholly within the held span, so partly overwritten ones are not read.
Extents History::extents(uint64_t a, uint64_t b) const {
  Extents e{};
  a = std::max(a, begin());
  b = std::min(b, end_);
  uint64_t i = a;
  while (i < b) {
    int level = static_cast<int>(blockSize_.size()) - 1;
    for (; level >= 0; --level) {
      const uint64_t bs = blockSize_[static_cast<std::size_t>(level)];
      if (i % bs == 0 && i + bs <= b) break;
    }
    if (level < 0) {
      // Stops at the next block boundary so that whole blocks can take over from there.
      const uint64_t next = std::min(b, (i / kLeaf + 1) * kLeaf);
      merge_base(e, i, next);
      i = next;
      continue;
    }
    const auto& blocks = levels_[static_cast<std::size_t>(level)];
    const uint64_t bs = blockSize_[static_cast<std::size_t>(level)];
    const auto& blk = blocks[static_cast<std::size_t>((i / bs) % blocks.size())];
    for (int ch = 0; ch < kChannels; ++ch) e[ch].add(blk[ch]);
    i += bs;
  }
  return e;
}

std::vector<acq::Loss> History::holes(uint64_t a, uint64_t b) const {
  std::vector<acq::Loss> out;
  a = std::max(a, begin());
  b = std::min(b, end_);
  if (a >= b) return out;
  // Ends rise along with starts in holes_, so a binary search finds the first hole that reaches
  // past a.
  auto it = std::lower_bound(holes_.begin(), holes_.end(), a,
                             [](const acq::Loss& h, uint64_t v) { return h.first + h.count <= v; });
  for (; it != holes_.end() && it->first < b; ++it) {
    const uint64_t s = std::max(it->first, a), e = std::min(it->first + it->count, b);
    if (s < e) out.push_back({s, e - s, it->cause});
  }
  return out;
}

bool History::has_hole(uint64_t a, uint64_t b) const { return !holes(a, b).empty(); }

}  // namespace kavrix::scope
