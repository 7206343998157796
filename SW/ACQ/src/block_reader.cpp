#include "kavrix/acq/block_reader.hpp"

#include <algorithm>
#include <cstring>

#include "kavrix/acq/capture_plan.hpp"
#include "kavrix/acq/memory_bound.hpp"

namespace kavrix::acq {

BlockReader::BlockReader(std::shared_ptr<Board> board, const ReaderOptions& options)
    : board_(std::move(board)), options_(options), serial_(board_->serial()) {
  check_block_fits(options_);  // before the board is asked anything
  const CapturePlan plan =
      plan_capture(serial_, board_->config(), std::nullopt, options_.samples, "; configure oversampling first");
  rateHz_ = plan.rateHz;
  voltsPerCode_ = plan.voltsPerCode;
  check_ring_fits(options_.ringSeconds, rateHz_);  // before the board is told anything
  // The board stops itself after the span, as the command's --samples does.
  board_->set_config(plan.config);
  start([&](Wakeup& w) {
    BoardSourceOptions so;
    so.ringSeconds = options_.ringSeconds;
    so.samples = options_.samples;
    so.latency = options_.latency;
    auto stream = std::make_unique<BoardSource>(*board_, rateHz_, voltsPerCode_, so, w);
    pollingNote_ = stream->polling_note();
    return stream;
  });
}

BlockReader::BlockReader(const MakeSource& make, double rateHz, double voltsPerCode, std::string serial,
                         const ReaderOptions& options)
    : options_(options), serial_(std::move(serial)), rateHz_(rateHz), voltsPerCode_(voltsPerCode) {
  check_block_fits(options_);
  check_ring_fits(options_.ringSeconds, rateHz_);
  start(make);
}

void BlockReader::start(const MakeSource& make) {
  const auto& ch = options_.channels;
  allChannels_ = ch.size() == kChannels;
  for (std::size_t i = 0; allChannels_ && i < ch.size(); ++i) allChannels_ = ch[i] == static_cast<int>(i);
  views_ = allChannels_ && !options_.volts;
  source_ = make(wakeup_);
  ring_ = source_->shared_ring();
  // Never more than the ring holds: a rate from the network may claim anything.
  gather_ = std::min<std::chrono::steady_clock::duration>(kGather, options_.latency);
  const double gather = rateHz_ > 0 ? rateHz_ * std::chrono::duration<double>(gather_).count() : 0;
  gatherRows_ = static_cast<uint64_t>(std::min(gather, static_cast<double>(ring_->capacity())));
  firstIndex_ = source_->first_index();
  startNs_ = source_->start_ns();
}

BlockReader::~BlockReader() { finish(); }

void BlockReader::stop() {
  std::lock_guard lock(mutex_);
  if (source_) source_->request_stop();
}

void BlockReader::finish() {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  if (source_) {
    // What was not taken is dropped, but the source is drained to its end
    // all the same (the drain contract, source.hpp).
    source_->request_stop();
    if (!ended_) {
      drain_to_end(*source_, wakeup_);
      ended_ = true;
      end_ = source_->ring().end();
    }
    source_.reset();
  }
  pending_ = OutBlock{};  // its holds go back to the ring
  board_.reset();
  finished_ = true;
}

void BlockReader::take(const int16_t* codes, uint64_t rows, OutBlock& out) {
  const std::size_t nc = options_.channels.size();
  const std::size_t at = out.rows * nc;
  if (options_.volts && allChannels_) {
    double* dst = out.volts.get() + at;
    for (uint64_t i = 0; i < rows * kChannels; ++i) dst[i] = codes[i] * voltsPerCode_;
  } else if (options_.volts) {
    double* dst = out.volts.get() + at;
    for (uint64_t r = 0; r < rows; ++r, codes += kChannels)
      for (std::size_t c = 0; c < nc; ++c) *dst++ = codes[options_.channels[c]] * voltsPerCode_;
  } else if (allChannels_) {
    std::memcpy(out.codes.get() + at, codes, rows * kChannels * sizeof(int16_t));
  } else {
    int16_t* dst = out.codes.get() + at;
    for (uint64_t r = 0; r < rows; ++r, codes += kChannels)
      for (std::size_t c = 0; c < nc; ++c) *dst++ = codes[options_.channels[c]];
  }
  out.rows += rows;
}

BlockReader::Step BlockReader::poll(OutBlock& out) {
  std::lock_guard lock(mutex_);
  if (ended_ || !source_) return Step::End;
  SampleRing& ring = source_->ring();
  const std::size_t nc = options_.channels.size();
  auto emit = [&] {
    if (pending_.rows == 0 && !pending_.lost.empty())  // where its rows would have started
      pending_.first = pending_.lost.back().first + pending_.lost.back().count;
    out = std::move(pending_);
    pending_ = OutBlock{};
    filling_ = false;
    return Step::Block;
  };
  while (auto item = ring.front()) {
    if (item->kind == SampleRing::Kind::Loss) {
      if (pending_.rows > 0) return emit();  // a block never spans a hole
      pending_.lost.push_back({item->first, item->count, item->cause});
      ring.pop();
      continue;
    }
    if (item->kind == SampleRing::Kind::End) {
      if (pending_.rows > 0 || !pending_.lost.empty()) return emit();
      ended_ = true;
      end_ = ring.end();
      ring.pop();
      return Step::End;
    }
    if (views_) {
      // Rows stay in the ring: a block gathers only what lies next to it there.
      const bool adjacent = pending_.first + pending_.rows == item->first &&
                            pending_.view + pending_.rows * kChannels == item->codes.data();
      if (filling_ && pending_.rows > 0 && !adjacent) return emit();
      if (!filling_ || pending_.rows == 0) {
        pending_.capacity = options_.block ? *options_.block : std::max(item->count, gatherRows_);
        pendingSince_ = std::chrono::steady_clock::now();
        pending_.first = item->first;
        pending_.hostNs = item->hostNs;
        pending_.view = item->codes.data();
        filling_ = true;
      }
      const uint64_t n = std::min(pending_.capacity - pending_.rows, item->count);
      pending_.holds.emplace_back(ring_, ring.hold(n));
      pending_.rows += n;
      if (pending_.rows == pending_.capacity) return emit();
      continue;
    }
    const uint64_t left = item->count - frontUsed_;
    const uint64_t next = item->first + frontUsed_;
    if (filling_ && pending_.rows > 0 && pending_.first + pending_.rows != next) return emit();
    if (!filling_ || pending_.rows == 0) {
      const uint64_t cap = options_.block ? *options_.block : std::max(left, gatherRows_);
      pendingSince_ = std::chrono::steady_clock::now();
      pending_.first = next;
      pending_.hostNs = item->hostNs;
      // Not zero-filled: every element handed out is written first.
      if (options_.volts)
        pending_.volts = std::make_unique_for_overwrite<double[]>(cap * nc);
      else
        pending_.codes = std::make_unique_for_overwrite<int16_t[]>(cap * nc);
      pending_.capacity = cap;
      filling_ = true;
    }
    const uint64_t cap = pending_.capacity;
    const uint64_t n = std::min(cap - pending_.rows, left);
    take(item->codes.data() + frontUsed_ * kChannels, n, pending_);
    frontUsed_ += n;
    if (frontUsed_ == item->count) {
      ring.pop();
      frontUsed_ = 0;
    }
    if (pending_.rows == cap) return emit();
  }
  if (!options_.block && pending_.rows > 0 && std::chrono::steady_clock::now() - pendingSince_ >= gather_)
    return emit();
  // Views kept until they hold the whole ring leave the reader no room: what
  // it reads meanwhile is lost as recorder, and those holes come out now, on
  // a block of no rows, rather than wait for a row that cannot come.
  if (pending_.rows == 0 && !pending_.lost.empty() && ring.held() >= ring.capacity()) return emit();
  return Step::Empty;
}

}  // namespace kavrix::acq
