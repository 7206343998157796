// The scope's memory of one run: the last `seconds` of conversions of all
// eight channels, addressed by conversion index, with the holes marked and a
// min/max pyramid over it, so that the minimum and maximum of any span of
// conversions costs the same whatever its length.
//
// Not thread-safe: the owner guards it (Capture in acquisition.hpp).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include <kavrix/acq/block.hpp>

namespace kavrix::scope {

inline constexpr int kChannels = acq::kChannels;

// Minimum and maximum code of one channel over a span; empty (min > max)
// when the span holds no stored conversion.
struct Extent {
  int16_t min = INT16_MAX;
  int16_t max = INT16_MIN;
  bool empty() const { return min > max; }
  void add(int16_t v) {
    if (v < min) min = v;
    if (v > max) max = v;
  }
  void add(const Extent& e) {
    if (e.min < min) min = e.min;
    if (e.max > max) max = e.max;
  }
  bool operator==(const Extent&) const = default;
};
using Extents = std::array<Extent, kChannels>;

// Conversions a history of `seconds` at `rateHz` holds (at least one);
// nullopt when that is not a finite number or beyond any memory (2^40).
std::optional<std::size_t> history_conversions(double rateHz, double seconds);

class History {
 public:
  // Holds at least `conversions` conversions (rounded up to the pyramid's
  // top block). Indexes start at `first`.
  History(std::size_t conversions, uint64_t first);
  // The bytes a History of `conversions` allocates, told before it is made.
  static uint64_t bytes_for(std::size_t conversions);

  // Moves the (still empty) history to start at index `first`: the memory
  // can then be made before the stream that tells the first index starts.
  void start_at(uint64_t first) {
    if (end_ == first_) first_ = end_ = first;
  }
  // Conversions first..first+count-1, AN1..AN8 interleaved. A `first` past
  // end() leaves a hole up to it; data before end() is ignored.
  void append(uint64_t first, std::span<const int16_t> codes);
  // A hole: nothing stored for first..first+count-1.
  void lose(uint64_t first, uint64_t count, acq::LossCause cause = acq::LossCause::Fifo);

  // Indexes held: [begin(), end()). Older ones have left.
  uint64_t begin() const { return end_ - std::min<uint64_t>(end_ - first_, capacity_); }
  uint64_t end() const { return end_; }
  uint64_t first() const { return first_; }
  std::size_t capacity() const { return capacity_; }

  // Whether conversion i is held and was stored (not lost).
  bool stored(uint64_t i) const;
  // Channel `ch` of conversion i; only when stored(i).
  int16_t code(uint64_t i, int ch) const { return base_[slot(i) * kChannels + ch]; }
  // AN1..AN8 of conversion i; only when stored(i).
  const int16_t* row(uint64_t i) const { return &base_[slot(i) * kChannels]; }
  // Minimum and maximum of every channel over the stored conversions of [a, b).
  Extents extents(uint64_t a, uint64_t b) const;
  // The holes overlapping [a, b), clipped to the indexes held.
  std::vector<acq::Loss> holes(uint64_t a, uint64_t b) const;
  // Whether any conversion of [a, b) is a hole.
  bool has_hole(uint64_t a, uint64_t b) const;

 private:
  // The capacity and the pyramid's block sizes for `conversions`.
  struct Layout {
    std::size_t capacity = 0;
    std::vector<uint64_t> blockSize;
  };
  static Layout layout(std::size_t conversions);
  std::size_t slot(uint64_t i) const { return static_cast<std::size_t>(i % capacity_); }
  void set_stored(uint64_t a, uint64_t b, bool on);
  // Recomputes the pyramid blocks covering [a, b) (indexes just written).
  void refresh(uint64_t a, uint64_t b);
  Extents block(int level, uint64_t blockIndex) const;
  void merge_base(Extents& e, uint64_t a, uint64_t b) const;

  std::size_t capacity_;
  uint64_t first_, end_;
  std::vector<int16_t> base_;      // capacity * 8 codes
  std::vector<uint64_t> stored_;   // one bit per slot
  // levels_[L]: blocks of kLeaf * kFan^L conversions, one Extents each.
  std::vector<std::vector<Extents>> levels_;
  std::vector<uint64_t> blockSize_;
  std::deque<acq::Loss> holes_;    // in index order; the oldest leave as data does
};

}  // namespace kavrix::scope
