// The reorder stage of reading a run: pieces (rows or a loss record) wait
// here until the index they start at is due, and are then handed to the
// Sink in index order, exactly once; what never comes becomes a hole when
// the reader gives up on it. No network here: the reader feeds it decoded
// messages only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "kavrix/acq/sink.hpp"

namespace kavrix::acq::nats {

struct Piece {
  uint64_t count = 0;
  bool loss = false;
  LossCause cause = LossCause::Transport;
  std::vector<int16_t> codes;  // count x 8
  int64_t hostNs = 0;
};

class Replay {
 public:
  Replay(Sink& sink, uint64_t first, std::optional<uint64_t> limit) : sink_(sink), next_(first), limit_(limit) {}

  // `first + p.count` never wraps: the decoder bounds both.
  void add(uint64_t first, Piece p) {
    if (first + p.count <= next_) return;  // already placed
    auto it = pending_.find(first);
    if (it != pending_.end()) {
      if (it->second.count >= p.count) return;  // a copy, or a shorter piece
      bytes_ -= it->second.codes.size() * sizeof(int16_t);
    }
    bytes_ += p.codes.size() * sizeof(int16_t);
    pending_[first] = std::move(p);
  }

  // Places what is due; with `force`, a hole before the oldest waiting piece
  // is given up as transport loss.
  void place(bool force) {
    while (!pending_.empty() && !full()) {
      auto it = pending_.begin();
      if (it->first > next_) {
        if (!force) return;
        write_loss(next_, it->first - next_, LossCause::Transport);
        continue;
      }
      Piece p = std::move(it->second);
      const uint64_t first = it->first;
      pending_.erase(it);
      bytes_ -= p.codes.size() * sizeof(int16_t);
      if (first + p.count <= next_) continue;  // a copy of what is placed
      const uint64_t skip = next_ - first;
      const uint64_t n = p.count - skip;
      if (p.loss) {
        write_loss(next_, n, p.cause);
      } else {
        write_block(next_, n, p.codes.data() + skip * kChannels, p.hostNs);
      }
    }
  }

  // The end of the run: every index up to `end` is accounted for.
  void finish_at(uint64_t end) {
    place(true);
    if (!full() && next_ < end) write_loss(next_, end - next_, LossCause::Transport);
  }

  bool full() const { return limit_ && next_ >= *limit_; }
  // Room for the stream store's worst reordering at 200 kSPS of eight
  // columns (a piece resent after the 5 s acknowledgement timeout lands
  // some 16 MB later), bounded so that a hole never holds memory for ever.
  bool crowded() const { return bytes_ > (64u << 20) || pending_.size() > 4096; }
  // A piece waits for an index that has not come.
  bool gap() const { return !pending_.empty() && pending_.begin()->first > next_; }
  uint64_t next() const { return next_; }
  const BoardTotals& totals() const { return totals_; }

 private:
  uint64_t clip(uint64_t first, uint64_t n) const { return limit_ ? std::min(n, *limit_ - first) : n; }

  void write_block(uint64_t first, uint64_t n, const int16_t* codes, int64_t hostNs) {
    n = clip(first, n);
    if (n == 0) return;
    Block b{"", first, n, std::span<const int16_t>(codes, n * kChannels), 0, hostNs};
    sink_.block(0, b);
    totals_.rows += n;
    next_ = first + n;
  }

  void write_loss(uint64_t first, uint64_t n, LossCause cause) {
    n = clip(first, n);
    if (n == 0) return;
    sink_.loss(0, {first, n, cause});
    totals_.lost[static_cast<int>(cause)] += n;
    next_ = first + n;
  }

  Sink& sink_;
  uint64_t next_;
  std::optional<uint64_t> limit_;
  std::map<uint64_t, Piece> pending_;
  std::size_t bytes_ = 0;
  BoardTotals totals_;
};

}  // namespace kavrix::acq::nats
