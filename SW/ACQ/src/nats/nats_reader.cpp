// Replaying one run from the stream into a Sink. Messages may come out of
// index order (a message sent again after a leader change lands after later
// ones) or twice (sent again after the duplicate window), so pieces wait in
// a small reorder map until the index they start at is due; what never
// comes becomes a hole with cause transport.
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include "kavrix/acq/error.hpp"
#include "nats_internal.hpp"
#include "nats_replay.hpp"

namespace kavrix::acq::nats::client {

namespace {

using Clock = std::chrono::steady_clock;
// How long a run's messages keep coming after a hole opened before the
// piece it waits for is taken as never stored: the publisher's 5 s
// acknowledgement timeout, with room for a loaded server.
constexpr auto kResendWait = std::chrono::seconds(15);

std::string_view header(natsMsg* m, const char* key) {
  const char* v = nullptr;
  if (natsMsgHeader_Get(m, key, &v) != NATS_OK || !v) return {};
  return v;
}

std::string_view body(natsMsg* m) {
  const int n = natsMsg_GetDataLength(m);
  return n > 0 ? std::string_view(natsMsg_GetData(m), static_cast<std::size_t>(n)) : std::string_view();
}

Decoded<DataPiece> decode_data_message(natsMsg* m, const RunInfo& run, int64_t nowNs) {
  const DataHeaders h{header(m, "Kavrix-Run"),      header(m, "Kavrix-First-Index"),    header(m, "Kavrix-Count"),
                      header(m, "Kavrix-Channels"), header(m, "Kavrix-Volts-Per-Code"), header(m, "Kavrix-Rate-Hz"),
                      header(m, "Kavrix-Read-Time-Ns")};
  return decode_data(h, body(m), run, nowNs);
}

// The run as the bucket describes it now; nothing when that cannot be
// read, or when it was rewritten beyond its end and liveness.
std::optional<RunInfo> refresh(Connection& c, const RunInfo& run) {
  try {
    KvPtr kv = open_bucket(c, BucketMissing::Refuse);
    kvEntry* e = nullptr;
    const std::string key = meta_key(run.host, run.serial, run.run);
    if (kvStore_Get(&e, kv.get(), key.c_str()) != NATS_OK) return std::nullopt;
    KvEntryPtr entry(e);
    const auto value = std::string_view(static_cast<const char*>(kvEntry_Value(e)),
                                        static_cast<std::size_t>(std::max(0, kvEntry_ValueLen(e))));
    Decoded<RunInfo> now = decode_run(key, value, realtime_ns());
    // Only the end and the refresh may change; a rewrite of anything else is
    // not believed.
    if (!now || now.value->meta.channels != run.meta.channels || now.value->meta.rateHz != run.meta.rateHz ||
        now.value->meta.voltsPerCode != run.meta.voltsPerCode || now.value->meta.firstIndex != run.meta.firstIndex ||
        now.value->meta.startNs != run.meta.startNs)
      return std::nullopt;
    return *now.value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Inside a handler: the file failed (write_failed) or the run's source did.
EndReason failure_end() {
  try {
    throw;
  } catch (const Error& e) {
    return e.kind() == ErrorKind::Output ? EndReason::WriteFailed : EndReason::SourceFailed;
  } catch (...) {
    return EndReason::SourceFailed;
  }
}

}  // namespace

ReadStart find_start(Connection& c, const RunInfo& run, double tailSeconds) {
  ReadStart start{run.meta.firstIndex, 0};
  if (!(tailSeconds > 0) || !(run.meta.rateHz > 0)) return start;
  auto& im = c.impl();
  natsMsg* raw = nullptr;
  const std::string subj = subject(run.host, run.serial, "data");
  if (js_GetLastMsg(&raw, im.js, im.jetStream.c_str(), subj.c_str(), nullptr, nullptr) != NATS_OK) return start;
  MsgPtr last(raw);
  const Decoded<DataPiece> piece = decode_data_message(raw, run, realtime_ns());
  if (!piece) return start;
  const uint64_t newest = piece.value->first + piece.value->count;
  const auto span = static_cast<uint64_t>(std::min(tailSeconds * run.meta.rateHz, 0x1p62));
  if (newest <= run.meta.firstIndex + span) return start;
  start.index = newest - span;
  // The store's own clock, so no host's clock skews it; 5 s early, since
  // the messages are stored a little after their conversions are made.
  start.deliverFromNs = natsMsg_GetTime(raw) - static_cast<int64_t>(std::min(tailSeconds + 5, 1e9) * 1e9);
  return start;
}

ReadResult replay_run(Connection& c, const RunInfo& run, Sink& sink, const ReadOptions& o) {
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
    so.Stream = im.jetStream.c_str();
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
    if (s == NATS_NOT_FOUND) throw Error(ErrorKind::NoBoard, "there is no stream " + im.jetStream + " at " + im.where);
    if (s != NATS_OK) fail("cannot read the stream " + im.jetStream + " at " + im.where, s);
    natsSubscription_SetPendingLimits(made, -1, 256 << 20);
    return SubPtr(made);
  };
  SubPtr sub = subscribe(0);
  uint64_t lastSeq = 0;
  bool resubscribed = false;

  meta.requested = o.samples.value_or(0);  // a run followed until its end asks for no count
  sink.begin({meta});
  const std::optional<uint64_t> limit = o.samples ? std::optional<uint64_t>(meta.firstIndex + *o.samples) : std::nullopt;
  Replay replay(sink, meta.firstIndex, limit);
  ReadResult result;
  auto lastFlush = Clock::now(), lastNews = Clock::now(), lastProgress = Clock::now();
  std::optional<uint64_t> endIndex;
  bool hole = false;  // a gap is open, since holeSince
  Clock::time_point holeSince;
  // The publisher's liveness: the bucket is read at most this often while
  // no data comes; the run is given up once a read of it that succeeded
  // shows no refresh, and no data came, for abandonMs.
  const auto abandonAfter = std::chrono::milliseconds(o.abandonMs);
  const auto pollEvery = std::clamp<Clock::duration>(abandonAfter / 12, std::chrono::milliseconds(100),
                                                     std::chrono::seconds(1));
  bool refreshes = run.aliveNs > 0;  // this publisher refreshes: it can be given up
  int64_t aliveSeen = run.aliveNs;
  auto lastAlive = Clock::now(), lastPoll = Clock::now();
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
        const std::string_view subj = natsMsg_GetSubject(mraw);
        const std::string_view kind = subj.substr(subj.rfind('.') + 1);
        const int64_t nowNs = realtime_ns();
        // Each kind through its decoder; another run's messages are simply
        // not ours, anything refused is counted and otherwise ignored.
        std::string refusal;
        if (kind == "data") {
          Decoded<DataPiece> d = decode_data_message(mraw, run, nowNs);
          if (d) {
            lastNews = now;
            Piece p;
            p.count = d.value->count;
            p.hostNs = d.value->hostNs;
            p.codes = std::move(d.value->codes);
            replay.add(d.value->first, std::move(p));
          } else if (!d.foreign) {
            refusal = "a data message: " + d.refusal;
          }
        } else if (kind == "loss") {
          const Decoded<Loss> d = decode_loss(body(mraw), run, nowNs);
          if (d) {
            lastNews = now;
            Piece p;
            p.loss = true;
            p.cause = d.value->cause;
            p.count = d.value->count;
            replay.add(d.value->first, std::move(p));
          } else if (!d.foreign) {
            refusal = d.refusal;
          }
        } else if (kind == "end") {
          const Decoded<uint64_t> d = decode_end(body(mraw), run, nowNs);
          if (d) {
            lastNews = now;
            endIndex = *d.value;
          } else if (!d.foreign) {
            refusal = d.refusal;
          }
        }
        if (!refusal.empty()) {
          if (result.refused++ == 0) result.refusal = refusal;
          if (o.refused) o.refused(refusal);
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
      if (!endIndex && now - lastNews >= pollEvery && now - lastPoll >= pollEvery) {
        lastPoll = now;
        const std::optional<RunInfo> latest = refresh(c, run);
        if (latest && latest->aliveNs != aliveSeen) {
          aliveSeen = latest->aliveNs;
          lastAlive = now;
          refreshes = refreshes || aliveSeen > 0;
        }
        if (latest && refreshes && now - std::max(lastNews, lastAlive) > abandonAfter) {
          // The publisher is gone (killed, or its host): nothing more will
          // come. What waits is placed, and what was asked for beyond it is
          // lost on the way.
          replay.place(true);
          if (limit) replay.finish_at(*limit);
          result.abandoned = true;
          break;
        }
        // Quiet for long: an ordered consumer the client could not recreate
        // (servers overloaded or changing leaders) stays silent for ever.
        // Once the bucket says the run has ended, a fresh consumer takes up
        // after the last message taken, and if that brings nothing either,
        // the run ends where the bucket says, its missing part as holes.
        if (latest && latest->ended && now - lastNews > std::chrono::seconds(resubscribed ? 3 : 5)) {
          if (!resubscribed) {
            sub = subscribe(lastSeq);
            resubscribed = true;
            lastNews = now;
          } else {
            endIndex = latest->endIndex;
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
    std::vector<BoardTotals> t{replay.totals()};
    t[0].end = failure_end();
    try {
      // After a failed write the file is cut back to what it holds, and
      // its totals with it.
      if (t[0].end == EndReason::WriteFailed) sink.cut_back(t);
      sink.finish(t, FileEnd::Incomplete);
    } catch (const std::exception&) {
    }
    throw;
  }
  result.totals = replay.totals();
  // Its end record, or the count asked for, reached: the run as planned;
  // its publisher gone: the source failed.
  result.totals.end = result.abandoned                   ? EndReason::SourceFailed
                      : result.ended || replay.full()    ? EndReason::Finished
                                                         : EndReason::Stopped;
  sink.finish({result.totals}, FileEnd::Complete);
  return result;
}

}  // namespace kavrix::acq::nats::client
