// The publisher: one thread per board. It moves the stream's blocks into a
// window of ready-made messages, publishes them with a reply subject of its
// own (JetStream answers there), keeps each message until its
// acknowledgement, and sends the very same message again when the
// acknowledgement fails or is late, so that the stream's duplicate window
// discards a copy that did arrive. One thread does all of it, acknowledgements
// included (a synchronous subscription polled between sends): no lock is
// needed on the window.
#include <bit>
#include <chrono>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "kavrix/acq/error.hpp"
#include "kavrix/acq/quiet_thread.hpp"
#include "nats_internal.hpp"

namespace kavrix::acq::nats {

namespace client {

static_assert(std::endian::native == std::endian::little, "payloads are little-endian int16 as the ring holds them");

namespace {

using Clock = std::chrono::steady_clock;

std::string num(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

struct Message {
  enum Kind { Data, Loss, End } kind = Data;
  uint64_t token = 0;  // the reply subject's last token
  std::string subject, id;
  uint64_t first = 0, count = 0;
  int64_t hostNs = 0;
  std::vector<char> payload;
  bool sent = false, acked = false;
  Clock::time_point sentAt;
};

}  // namespace

}  // namespace client

// The publisher's state: the public Impl, opaque to libkavrix-acq, which
// makes and frees it through the functions below. Written in the client's
// names.
using namespace client;

struct Publisher::Impl {
  Connection& conn;
  BoardSource& board;
  BoardMeta meta;
  PublishOptions opt;
  std::function<void()> onDone;
  std::string host, run, channelsText;
  std::string dataSubject, lossSubject, endSubject, inbox;
  SubPtr acks;
  KvPtr kv;
  std::size_t rowBytes = 0;
  uint64_t perMessage = 0;  // conversions per data message at most
  std::size_t capacity = 0; // bytes of payload the window holds at most
  std::deque<std::unique_ptr<Message>> window;
  std::unordered_map<uint64_t, Message*> byToken;
  uint64_t nextToken = 0;
  std::size_t held = 0;
  int inflight = 0;
  std::optional<Loss> openLoss;  // transport loss being gathered
  std::unique_ptr<Message> gathering;  // consecutive blocks not yet in the window
  Clock::time_point gatheredSince;     // when its first block was taken
  uint64_t nextIndex = 0;        // one past the last index accounted
  PublishTotals totals;
  uint64_t published = 0;        // conversions put in the window
  std::atomic<uint64_t> ackedAtomic{0}, heldAtomic{0};
  std::atomic<bool> done{false};
  std::thread thread;

  Impl(Connection& c, BoardSource& s, BoardMeta m, const PublishOptions& o, std::function<void()> d)
      : conn(c), board(s), meta(std::move(m)), opt(o), onDone(std::move(d)) {}

  void queue(std::unique_ptr<Message> m) {
    m->token = nextToken++;
    byToken[m->token] = m.get();
    held += m->payload.size();
    window.push_back(std::move(m));
  }

  void queue_loss(const Loss& l) {
    auto m = std::make_unique<Message>();
    m->kind = Message::Loss;
    m->subject = lossSubject;
    m->id = run + ".loss." + std::to_string(l.first) + "." + std::to_string(l.count);
    const nlohmann::json j = {{"run", run}, {"first", l.first}, {"count", l.count}, {"cause", cause_name(l.cause)}};
    const std::string text = j.dump();
    m->payload.assign(text.begin(), text.end());
    totals.lost[static_cast<int>(l.cause)] += l.count;
    queue(std::move(m));
  }

  void close_open_loss() {
    if (openLoss) queue_loss(*openLoss);
    openLoss.reset();
  }

  void lose_transport(uint64_t first, uint64_t count) {
    if (openLoss && openLoss->first + openLoss->count == first) {
      openLoss->count += count;
    } else {
      close_open_loss();
      openLoss = Loss{first, count, LossCause::Transport};
    }
  }

  // The message being gathered goes into the window: its id is fixed now,
  // so a message sent again keeps its boundaries and its id.
  void close_gathering() {
    if (!gathering) return;
    gathering->id = run + "." + std::to_string(gathering->first) + "." + std::to_string(gathering->count);
    queue(std::move(gathering));
  }

  // Time left before the gathered message must go out.
  std::optional<Clock::duration> gathering_due(Clock::time_point now) const {
    if (!gathering) return std::nullopt;
    return std::max(gatheredSince + opt.gather - now, Clock::duration::zero());
  }

  void take_block(const SampleRing::Item& item) {
    const std::size_t bytes = item.count * rowBytes;
    nextIndex = item.first + item.count;
    const std::size_t pending = held + (gathering ? gathering->payload.size() : 0);
    // An empty window takes any block, however large, so a window shorter
    // than one block still publishes.
    if (pending > 0 && pending + bytes > capacity) {
      close_gathering();  // a hole follows it
      lose_transport(item.first, item.count);
      return;
    }
    close_open_loss();
    // Whole conversions per message: consecutive blocks fill one message up
    // to the largest the server takes.
    const std::size_t cols = meta.channels.size();
    for (uint64_t taken = 0; taken < item.count;) {
      const uint64_t at = item.first + taken;
      if (gathering && (gathering->first + gathering->count != at || gathering->count >= perMessage)) close_gathering();
      if (!gathering) {
        gathering = std::make_unique<Message>();
        gathering->kind = Message::Data;
        gathering->subject = dataSubject;
        gathering->first = at;
        gathering->hostNs = item.hostNs;  // the first block's read time
        gatheredSince = Clock::now();
      }
      Message& m = *gathering;
      const uint64_t n = std::min(perMessage - m.count, item.count - taken);
      m.payload.resize((m.count + n) * rowBytes);
      auto* out = reinterpret_cast<int16_t*>(m.payload.data()) + m.count * cols;
      const int16_t* in = item.codes.data() + taken * kChannels;
      for (uint64_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < cols; ++c) out[r * cols + c] = in[r * kChannels + meta.channels[c]];
      m.count += n;
      published += n;
      taken += n;
    }
  }

  bool send(Message& m) {
    natsMsg* raw = nullptr;
    const std::string reply = inbox + "." + std::to_string(m.token);
    if (natsMsg_Create(&raw, m.subject.c_str(), reply.c_str(), m.payload.data(), static_cast<int>(m.payload.size())) != NATS_OK)
      return false;
    MsgPtr msg(raw);
    natsMsgHeader_Set(raw, "Nats-Msg-Id", m.id.c_str());
    if (m.kind == Message::Data) {
      natsMsgHeader_Set(raw, "Kavrix-Run", run.c_str());
      natsMsgHeader_Set(raw, "Kavrix-First-Index", std::to_string(m.first).c_str());
      natsMsgHeader_Set(raw, "Kavrix-Count", std::to_string(m.count).c_str());
      natsMsgHeader_Set(raw, "Kavrix-Channels", channelsText.c_str());
      natsMsgHeader_Set(raw, "Kavrix-Volts-Per-Code", num(meta.voltsPerCode).c_str());
      natsMsgHeader_Set(raw, "Kavrix-Rate-Hz", num(meta.rateHz).c_str());
      natsMsgHeader_Set(raw, "Kavrix-Read-Time-Ns", std::to_string(m.hostNs).c_str());
    }
    if (natsConnection_PublishMsg(conn.impl().nc, raw) != NATS_OK) return false;
    m.sent = true;
    m.sentAt = Clock::now();
    ++inflight;
    return true;
  }

  // One acknowledgement (or its failure) from the stream.
  void on_ack(natsMsg* msg) {
    const char* subj = natsMsg_GetSubject(msg);
    const char* dot = std::strrchr(subj, '.');
    if (!dot) return;
    const uint64_t token = std::strtoull(dot + 1, nullptr, 10);
    auto it = byToken.find(token);
    if (it == byToken.end()) return;  // a late answer to a message already settled
    Message& m = *it->second;
    if (!m.sent) return;
    m.sent = false;
    --inflight;
    // Only the stream's own answer counts: anything else that arrives here
    // (an error, another stream's, a forgery) sends the message again.
    const int n = natsMsg_GetDataLength(msg);
    if (!natsMsg_IsNoResponders(msg) && n > 0 &&
        decode_ack(std::string_view(natsMsg_GetData(msg), static_cast<std::size_t>(n)), conn.jet_stream()))
      m.acked = true;
  }

  void settle_front() {
    while (!window.empty() && window.front()->acked) {
      Message& m = *window.front();
      if (m.kind == Message::Data) totals.acknowledged += m.count;
      if (m.kind == Message::End) totals.endStored = true;
      held -= m.payload.size();
      byToken.erase(m.token);
      window.pop_front();
    }
    ackedAtomic = totals.acknowledged;
    heldAtomic = held;
  }

  // Rewrites the run's metadata with a new alive_ns, so readers see the
  // run is still published. Sent without waiting for the bucket's answer
  // (the key's subject in the bucket's stream, as a put would): the window
  // never waits on it, and a refresh lost in an outage is followed by the
  // next one. The final put of the end goes on the same connection after
  // it, so no refresh lands after the end.
  void refresh_meta() {
    const std::string subj = std::string("$KV.") + kMetaBucket + "." + meta_key(host, meta.serial, run);
    const std::string text = meta_json(meta, host, run, realtime_ns()).dump();
    natsConnection_Publish(conn.impl().nc, subj.c_str(), text.data(), static_cast<int>(text.size()));
  }

  void put_meta(const nlohmann::json& j) {
    const std::string key = meta_key(host, meta.serial, run);
    const std::string text = j.dump();
    uint64_t rev = 0;
    const natsStatus s = kvStore_PutString(&rev, kv.get(), key.c_str(), text.c_str());
    if (s != NATS_OK) fail("cannot store the metadata of " + meta.serial + " at " + conn.where(), s);
  }

  nlohmann::json end_json(uint64_t endIndex) const {
    return {{"run", run},
            {"first_index", meta.firstIndex},
            {"end_index", endIndex},
            {"rows", published},
            {"lost_fifo", totals.lost[0]},
            {"lost_recorder", totals.lost[1]},
            {"lost_transport", totals.lost[2]}};
  }

  void loop() {
    SampleRing& ring = board.ring();
    bool ended = false, endQueued = false;
    Clock::time_point endedAt;
    auto refreshed = Clock::now();
    for (;;) {
      // The board's side: everything the ring holds goes into the window or
      // is counted as lost, so the reader never waits on the network.
      if (!ended)
        ended = take_items(ring, 256, [&](const SampleRing::Item& item) {
                  if (item.kind == SampleRing::Kind::Block) {
                    take_block(item);
                    return;
                  }
                  close_gathering();  // never across a hole, nor past the end
                  close_open_loss();
                  if (item.kind == SampleRing::Kind::Loss) {
                    queue_loss({item.first, item.count, item.cause});
                    nextIndex = item.first + item.count;
                  } else {
                    endedAt = Clock::now();
                  }
                }).ended;
      // Late acknowledgements: the message goes again, same id.
      const auto now = Clock::now();
      if (const auto due = gathering_due(now); due && (*due == Clock::duration::zero() || ended)) close_gathering();
      for (auto& m : window)
        if (m->sent && now - m->sentAt > std::chrono::milliseconds(opt.ackTimeoutMs)) {
          m->sent = false;
          --inflight;
        }
      if (conn.connected() && now - refreshed >= std::chrono::milliseconds(opt.aliveEveryMs)) {
        refreshed = now;
        refresh_meta();
      }
      if (conn.connected()) {
        for (auto& m : window) {
          if (inflight >= opt.maxPending) break;
          if (m->sent || m->acked) continue;
          if (!send(*m)) break;
        }
        natsConnection_Flush(conn.impl().nc);
      }
      // Acknowledgements: wait briefly for the first, then take what came.
      int64_t wait = inflight > 0 || ring.used() == 0 ? 10 : 0;
      // A gathered message goes out on time: wait no longer than it has.
      if (const auto due = gathering_due(Clock::now()))
        wait = std::min<int64_t>(wait, std::chrono::ceil<std::chrono::milliseconds>(*due).count());
      for (;;) {
        natsMsg* raw = nullptr;
        const natsStatus st = natsSubscription_NextMsg(&raw, acks.get(), wait);
        if (st == NATS_NO_RESPONDERS) {
          // No stream leader answered one of them (an election under way):
          // which one is not told, so all that are out go again.
          for (auto& m : window)
            if (m->sent) m->sent = false;
          inflight = 0;
          continue;
        }
        if (st != NATS_OK) break;
        MsgPtr msg(raw);
        on_ack(raw);
        wait = 0;
      }
      settle_front();
      if (ended && window.empty() && !endQueued) {
        // The end goes last, once every earlier message is stored, so its
        // totals are final.
        auto m = std::make_unique<Message>();
        m->kind = Message::End;
        m->subject = endSubject;
        m->id = run + ".end";
        const std::string text = end_json(nextIndex).dump();
        m->payload.assign(text.begin(), text.end());
        queue(std::move(m));
        endQueued = true;
      }
      if (endQueued && window.empty()) break;
      if (ended && Clock::now() - endedAt > std::chrono::milliseconds(opt.endTimeoutMs)) {
        // Given up: what the stream never confirmed is lost, and said so.
        for (auto& m : window)
          if (m->kind == Message::Data) totals.lost[static_cast<int>(LossCause::Transport)] += m->count;
        break;
      }
    }
    if (totals.endStored) {
      try {
        nlohmann::json j = meta_json(meta, host, run, realtime_ns());
        j["end"] = end_json(nextIndex);
        put_meta(j);
      } catch (const std::exception&) {
        // The end record in the stream says the same.
      }
    }
    done = true;
    if (onDone) onDone();
  }
};

namespace client {

Publisher::Impl* publish(Connection& c, BoardSource& board, BoardMeta meta, const PublishOptions& o,
                         std::function<void()> onDone) {
  auto impl = std::make_unique<Publisher::Impl>(c, board, std::move(meta), o, std::move(onDone));
  Publisher::Impl& im = *impl;
  if (im.opt.channels.empty())
    for (int i = 0; i < kChannels; ++i) im.opt.channels.push_back(i);
  im.meta.channels = im.opt.channels;
  im.host = im.opt.hostId.empty() ? short_host_name() : im.opt.hostId;
  im.run = new_run_id();
  for (int ch : im.meta.channels) {
    if (!im.channelsText.empty()) im.channelsText += ',';
    im.channelsText += std::to_string(ch + 1);
  }
  im.dataSubject = subject(im.host, im.meta.serial, "data");
  im.lossSubject = subject(im.host, im.meta.serial, "loss");
  im.endSubject = subject(im.host, im.meta.serial, "end");
  im.rowBytes = im.meta.channels.size() * sizeof(int16_t);
  // Room for the headers, whatever their length.
  const int64_t room = std::max<int64_t>(c.max_payload() - 2048, static_cast<int64_t>(im.rowBytes));
  im.perMessage = std::max<uint64_t>(1, static_cast<uint64_t>(room) / im.rowBytes);
  const double rate = im.meta.rateHz > 0 ? im.meta.rateHz : kMaxRateHz;
  im.capacity = static_cast<std::size_t>(im.opt.ringSeconds * rate) * im.rowBytes;
  im.nextIndex = im.meta.firstIndex;

  // A unique inbox under our own prefix (the connection's replies use it
  // too), so that subject permissions can keep everyone else from it.
  natsInbox* inbox = nullptr;
  if (natsInbox_Create(&inbox) != NATS_OK) fail("cannot make an inbox", NATS_NO_MEMORY);
  const std::string_view unique = inbox;
  im.inbox = std::string(kInboxPrefix) + "." + std::string(unique.substr(unique.rfind('.') + 1));
  natsInbox_Destroy(inbox);
  natsSubscription* sub = nullptr;
  const std::string pattern = im.inbox + ".*";
  const natsStatus s = natsConnection_SubscribeSync(&sub, c.impl().nc, pattern.c_str());
  if (s != NATS_OK) fail("cannot subscribe for acknowledgements at " + c.where(), s);
  im.acks.reset(sub);
  natsSubscription_SetPendingLimits(sub, -1, -1);
  im.kv = open_bucket(c, BucketMissing::Create);
  im.put_meta(meta_json(im.meta, im.host, im.run, realtime_ns()));
  im.thread = start_quiet_thread([&im] { im.loop(); });
  return impl.release();
}

void publisher_join(Publisher::Impl& impl) {
  if (impl.thread.joinable()) impl.thread.join();
}
void unpublish(Publisher::Impl* impl) noexcept {
  const std::unique_ptr<Publisher::Impl> owned(impl);
  publisher_join(*impl);
}
const std::string& publisher_run(const Publisher::Impl& impl) { return impl.run; }
bool publisher_done(const Publisher::Impl& impl) { return impl.done.load(); }
const PublishTotals& publisher_totals(const Publisher::Impl& impl) { return impl.totals; }
uint64_t publisher_acknowledged(const Publisher::Impl& impl) { return impl.ackedAtomic.load(); }
uint64_t publisher_held_bytes(const Publisher::Impl& impl) { return impl.heldAtomic.load(); }

}  // namespace client

}  // namespace kavrix::acq::nats
