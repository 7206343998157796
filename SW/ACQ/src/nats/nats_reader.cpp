// Replaying one run from the stream into a Sink. Messages may come out of
// index order (a message sent again after a leader change lands after later
// ones) or twice (sent again after the duplicate window), so pieces wait in
// a small reorder map until the index they start at is due; what never
// comes becomes a hole with cause transport.
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "kavrix/acq/error.hpp"
#include "nats_internal.hpp"

namespace kavrix::acq::nats {

namespace {

using Clock = std::chrono::steady_clock;
// How long a run's messages keep coming after a hole opened before the
// piece it waits for is taken as never stored: the publisher's 5 s
// acknowledgement timeout, with room for a loaded server.
constexpr auto kResendWait = std::chrono::seconds(15);

struct Piece {
  uint64_t count = 0;
  bool loss = false;
  LossCause cause = LossCause::Transport;
  std::vector<int16_t> codes;  // count x 8
  int64_t hostNs = 0;
};

std::string header(natsMsg* m, const char* key) {
  const char* v = nullptr;
  if (natsMsgHeader_Get(m, key, &v) != NATS_OK || !v) return {};
  return v;
}

std::vector<int> parse_channels(const std::string& text) {
  std::vector<int> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto comma = text.find(',', pos);
    const int ch = std::stoi(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (ch < 1 || ch > kChannels) throw std::invalid_argument("channel");
    out.push_back(ch - 1);
    pos = comma == std::string::npos ? text.size() : comma + 1;
  }
  return out;
}

std::optional<LossCause> cause_from(const std::string& s) {
  for (int i = 0; i < kLossCauses; ++i)
    if (cause_name(static_cast<LossCause>(i)) == s) return static_cast<LossCause>(i);
  return std::nullopt;
}

class Replay {
 public:
  Replay(Sink& sink, uint64_t first, std::optional<uint64_t> limit) : sink_(sink), next_(first), limit_(limit) {}

  void add(uint64_t first, Piece p) {
    if (first + p.count <= next_) return;  // already placed
    bytes_ += p.codes.size() * sizeof(int16_t);
    auto it = pending_.find(first);
    if (it != pending_.end() && it->second.count >= p.count) return;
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

// The run as the bucket describes it now.
RunInfo refresh(Connection& c, const RunInfo& run) {
  try {
    KvPtr kv = open_bucket(c, false);
    kvEntry* e = nullptr;
    if (kvStore_Get(&e, kv.get(), meta_key(run.host, run.serial, run.run).c_str()) != NATS_OK) return run;
    KvEntryPtr entry(e);
    return run_from_json(nlohmann::json::parse(kvEntry_ValueString(e)));
  } catch (const std::exception&) {
    return run;
  }
}

}  // namespace

ReadStart read_start(Connection& c, const RunInfo& run, double tailSeconds) {
  ReadStart start{run.meta.firstIndex, 0};
  if (!(tailSeconds > 0) || !(run.meta.rateHz > 0)) return start;
  auto& im = c.impl();
  natsMsg* raw = nullptr;
  const std::string subj = subject(run.host, run.serial, "data");
  if (js_GetLastMsg(&raw, im.js, im.stream.c_str(), subj.c_str(), nullptr, nullptr) != NATS_OK) return start;
  MsgPtr last(raw);
  if (header(raw, "Kavrix-Run") != run.run) return start;
  try {
    const uint64_t newest = std::stoull(header(raw, "Kavrix-First-Index")) + std::stoull(header(raw, "Kavrix-Count"));
    const auto span = static_cast<uint64_t>(tailSeconds * run.meta.rateHz);
    if (newest <= run.meta.firstIndex + span) return start;
    start.index = newest - span;
    // The store's own clock, so no host's clock skews it; 5 s early, since
    // the messages are stored a little after their conversions are made.
    start.deliverFromNs = natsMsg_GetTime(raw) - static_cast<int64_t>((tailSeconds + 5) * 1e9);
  } catch (const std::exception&) {
  }
  return start;
}

ReadResult read_run(Connection& c, const RunInfo& run, Sink& sink, const ReadOptions& o) {
  auto& im = c.impl();
  BoardMeta meta = run.meta;
  const std::vector<int> published = run.meta.channels;
  if (!o.channels.empty()) {
    for (int ch : o.channels)
      if (std::find(published.begin(), published.end(), ch) == published.end())
        throw Error(ErrorKind::BadSetting, "AN" + std::to_string(ch + 1) + " of " + run.serial + " was not published");
    meta.channels = o.channels;
  }

  const ReadStart from = o.start ? *o.start : read_start(c, run, o.tailSeconds);
  const int64_t fromNs = from.deliverFromNs;
  meta.firstIndex = from.index;
  const std::string filter = "kavrix." + escape_token(run.host) + "." + escape_token(run.serial) + ".*";
  // From the stream's start, or after the last message taken.
  auto subscribe = [&](uint64_t afterSeq) {
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = im.stream.c_str();
    so.Ordered = true;
    so.Config.DeliverPolicy = afterSeq      ? js_DeliverByStartSequence
                              : fromNs > 0 ? js_DeliverByStartTime
                                           : js_DeliverAll;
    so.Config.OptStartSeq = afterSeq ? afterSeq + 1 : 0;
    so.Config.OptStartTime = afterSeq ? 0 : fromNs;
    natsSubscription* made = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_SubscribeSync(&made, im.js, filter.c_str(), nullptr, &so, &jerr);
    // While a cluster elects the leaders a lost node held, making a
    // consumer times out or finds no responder for a while: try again.
    const auto until = Clock::now() + std::chrono::seconds(30);
    while ((s == NATS_TIMEOUT || s == NATS_NO_RESPONDERS) && Clock::now() < until &&
           !(o.stopRequested && o.stopRequested())) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      s = js_SubscribeSync(&made, im.js, filter.c_str(), nullptr, &so, &jerr);
    }
    if (s == NATS_NOT_FOUND) throw Error(ErrorKind::NoBoard, "there is no stream " + im.stream + " at " + im.where);
    if (s != NATS_OK) fail("cannot read the stream " + im.stream + " at " + im.where, s);
    natsSubscription_SetPendingLimits(made, -1, 256 << 20);
    return SubPtr(made);
  };
  SubPtr sub = subscribe(0);
  uint64_t lastSeq = 0;
  bool resubscribed = false;

  sink.begin({meta});
  const std::optional<uint64_t> limit = o.samples ? std::optional<uint64_t>(meta.firstIndex + *o.samples) : std::nullopt;
  Replay replay(sink, meta.firstIndex, limit);
  ReadResult result;
  auto lastFlush = Clock::now(), lastNews = Clock::now(), lastProgress = Clock::now();
  std::optional<uint64_t> endIndex;
  bool hole = false;  // a gap is open, since holeSince
  Clock::time_point holeSince;
  try {
    for (;;) {
      natsMsg* mraw = nullptr;
      const natsStatus st = natsSubscription_NextMsg(&mraw, sub.get(), 100);
      const auto now = Clock::now();
      if (st == NATS_OK) {
        MsgPtr msg(mraw);
        jsMsgMetaData* md = nullptr;
        if (natsMsg_GetMetaData(&md, mraw) == NATS_OK) {
          lastSeq = std::max(lastSeq, md->Sequence.Stream);
          jsMsgMetaData_Destroy(md);
        }
        const std::string subj = natsMsg_GetSubject(mraw);
        const std::string kind = subj.substr(subj.rfind('.') + 1);
        const std::string body(natsMsg_GetData(mraw), natsMsg_GetDataLength(mraw));
        if (kind == "data" && header(mraw, "Kavrix-Run") == run.run) {
          lastNews = now;
          try {
            const uint64_t first = std::stoull(header(mraw, "Kavrix-First-Index"));
            Piece p;
            p.count = std::stoull(header(mraw, "Kavrix-Count"));
            const std::vector<int> cols = parse_channels(header(mraw, "Kavrix-Channels"));
            const std::string t = header(mraw, "Kavrix-Read-Time-Ns");
            p.hostNs = t.empty() ? 0 : std::stoll(t);
            if (body.size() == p.count * cols.size() * sizeof(int16_t)) {
              p.codes.assign(p.count * kChannels, 0);
              const auto* in = reinterpret_cast<const int16_t*>(body.data());
              for (uint64_t r = 0; r < p.count; ++r)
                for (std::size_t k = 0; k < cols.size(); ++k) p.codes[r * kChannels + cols[k]] = in[r * cols.size() + k];
              replay.add(first, std::move(p));
            }
          } catch (const std::exception&) {
            // A malformed message is a hole, found as one.
          }
        } else if (kind == "loss" || kind == "end") {
          try {
            const auto j = nlohmann::json::parse(body);
            if (j.value("run", "") == run.run) {
              lastNews = now;
              if (kind == "end") {
                endIndex = j.value("end_index", uint64_t{0});
              } else if (auto cause = cause_from(j.value("cause", ""))) {
                Piece p;
                p.loss = true;
                p.cause = *cause;
                p.count = j.value("count", uint64_t{0});
                replay.add(j.value("first", uint64_t{0}), std::move(p));
              }
            }
          } catch (const std::exception&) {
          }
        }
      }
      // A missing piece may yet come: the publisher sends a piece again
      // when its acknowledgement is 5 s late, oldest first. So a hole is
      // given up as transport loss (discarded by the stream's limits, or
      // never stored) only once the run's messages have kept arriving for
      // well over that time after it opened, or later pieces crowd the
      // reorder map. A publisher that goes quiet (an outage) sends it when
      // it is back, so quiet alone gives up nothing.
      replay.place(false);
      if (replay.gap() && !hole) holeSince = now;
      hole = replay.gap();
      if (replay.crowded() || (hole && lastNews - holeSince > kResendWait)) {
        replay.place(true);
        hole = false;
      }
      if (endIndex && st != NATS_OK) {
        // The end is the last message the publisher sends; with nothing
        // else pending, the run is complete.
        replay.finish_at(*endIndex);
        result.ended = true;
        break;
      }
      if (!endIndex && now - lastNews > std::chrono::seconds(resubscribed ? 3 : 5)) {
        // Quiet for long: an ordered consumer the client could not recreate
        // (servers overloaded or changing leaders) stays silent for ever.
        // Once the bucket says the run has ended, a fresh consumer takes up
        // after the last message taken, and if that brings nothing either,
        // the run ends where the bucket says, its missing part as holes.
        const RunInfo latest = refresh(c, run);
        if (latest.ended) {
          if (!resubscribed) {
            sub = subscribe(lastSeq);
            resubscribed = true;
            lastNews = now;
          } else {
            endIndex = latest.endIndex;
            replay.finish_at(*endIndex);
            result.ended = true;
            break;
          }
        }
      }
      if (replay.full() || (o.stopRequested && o.stopRequested()) ||
          (o.quietMs > 0 && now - lastNews > std::chrono::milliseconds(o.quietMs))) {
        replay.place(true);
        result.stopped = !replay.full() || !endIndex;
        break;
      }
      if (now - lastFlush >= std::chrono::seconds(1)) {
        lastFlush = now;
        sink.flush();
      }
      if (o.progress && now - lastProgress >= std::chrono::milliseconds(250)) {
        lastProgress = now;
        o.progress(replay.next() - meta.firstIndex);
      }
    }
  } catch (...) {
    try {
      sink.finish({replay.totals()}, false);
    } catch (const std::exception&) {
    }
    throw;
  }
  result.totals = replay.totals();
  sink.finish({result.totals}, true);
  return result;
}

}  // namespace kavrix::acq::nats
