// The decoders of everything a reader takes from a NATS JetStream stream,
// against a hostile peer. Input: one byte for the kind (modulo 6: run
// metadata, data message, loss record, end record, publish
// acknowledgement, text to print), then the kind's bytes. Metadata is
// "key\nvalue"; a data message is seven header lines (run, first index,
// count, channels, volts per code, rate, read time) and the body. Every
// decoded piece goes through the reorder stage into a sink that checks
// what it is handed. A decoded value breaks no promise of its type: a
// check that fails traps.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "nats_replay.hpp"
#include "nats_wire.hpp"

namespace {

namespace nats = kavrix::acq::nats;
using kavrix::acq::kChannels;

constexpr int64_t kStart = 1'700'000'000'000'000'000;
constexpr int64_t kNow = kStart + 10'000'000'000;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

const nats::RunInfo& the_run() {
  static const nats::RunInfo run = [] {
    nats::RunInfo r;
    r.host = "lab 1";
    r.serial = "KX3A0017";
    r.run = "0123456789abcdef0123456789abcdef";
    r.meta.serial = r.serial;
    r.meta.firstIndex = 50;
    r.meta.rateHz = 10000;
    r.meta.voltsPerCode = 10.0 / 32768;
    r.meta.channels = {0, 2};
    r.meta.startNs = kStart;
    return r;
  }();
  return run;
}

// Blocks and holes in strictly rising index order, never overlapping.
struct CheckingSink : kavrix::acq::Sink {
  uint64_t next = 50;
  void begin(const std::vector<kavrix::acq::BoardMeta>&) override {}
  void block(std::size_t, const kavrix::acq::Block& b) override {
    check(b.first == next && b.count > 0 && b.codes.size() == b.count * kChannels);
    next += b.count;
  }
  void loss(std::size_t, const kavrix::acq::Loss& l) override {
    check(l.first == next && l.count > 0);
    next += l.count;
  }
  void flush() override {}
  void finish(const std::vector<kavrix::acq::BoardTotals>&, kavrix::acq::FileEnd) override {}
};

// The next line of `in`, consumed.
std::string_view line(std::string_view& in) {
  const auto nl = in.find('\n');
  const std::string_view out = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const nats::RunInfo& run = the_run();
  CheckingSink sink;
  nats::Replay replay(sink, run.meta.firstIndex, std::nullopt);
  switch (data[0] % 6) {
    case 0: {
      const std::string_view key = line(in);
      const auto d = nats::decode_run(key, in, kNow);
      check(d.value.has_value() != !d.refusal.empty());
      if (d) {
        const nats::RunInfo& r = *d.value;
        check(r.run.size() == 32 && !r.serial.empty() && r.serial.size() <= 8 && !r.host.empty());
        check(!r.meta.channels.empty() && r.meta.channels.size() <= kChannels);
        for (int c : r.meta.channels) check(c >= 0 && c < kChannels);
        check(r.meta.rateHz >= 0 && r.meta.rateHz <= 200000 && r.meta.voltsPerCode > 0);
        check(!r.ended || r.endIndex >= r.meta.firstIndex);
        check(nats::printable_text(r.host) == r.host);
        // What was taken, stored again by a publisher, is taken again alike.
        const std::string again = nats::meta_json(r.meta, r.host, r.run).dump();
        const auto d2 = nats::decode_run(key, again, kNow);
        check(d2 && d2.value->meta.channels == r.meta.channels && d2.value->meta.rateHz == r.meta.rateHz);
      }
      break;
    }
    case 1: {
      nats::DataHeaders h;
      h.run = line(in);
      h.firstIndex = line(in);
      h.count = line(in);
      h.channels = line(in);
      h.voltsPerCode = line(in);
      h.rateHz = line(in);
      h.readTimeNs = line(in);
      auto d = nats::decode_data(h, in, run, kNow);
      if (d) {
        const nats::DataPiece& p = *d.value;
        check(p.count > 0 && p.count * run.meta.channels.size() * 2 == in.size());
        check(p.codes.size() == p.count * kChannels && p.first >= run.meta.firstIndex);
        check(p.first + p.count <= nats::plausible_end(run.meta, kNow));
        nats::Piece piece;
        piece.count = p.count;
        piece.codes = std::move(d.value->codes);
        const uint64_t first = p.first;
        replay.add(first, std::move(piece));
        replay.add(first, nats::Piece{});  // a copy that claims nothing more
        replay.place(true);
        check(replay.next() == first + p.count);
      }
      break;
    }
    case 2: {
      const auto d = nats::decode_loss(in, run, kNow);
      if (d) {
        check(d.value->count > 0 && d.value->first + d.value->count <= nats::plausible_end(run.meta, kNow));
        nats::Piece piece;
        piece.loss = true;
        piece.cause = d.value->cause;
        piece.count = d.value->count;
        replay.add(d.value->first, std::move(piece));
        replay.place(true);
      }
      break;
    }
    case 3: {
      const auto d = nats::decode_end(in, run, kNow);
      if (d) check(*d.value >= run.meta.firstIndex && *d.value <= nats::plausible_end(run.meta, kNow));
      break;
    }
    case 4: {
      const auto d = nats::decode_ack(in, "KAVRIX");
      if (d) check(*d.value > 0);
      break;
    }
    case 5: {
      const std::string p = nats::printable_text(in);
      for (unsigned char c : p) check(c >= 0x20 && c != 0x7f);
      break;
    }
  }
  return 0;
}
