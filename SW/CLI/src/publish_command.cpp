// kavrix publish: open the boards, configure them, start one stream each
// and one publisher each into the JetStream stream, stop cleanly on a
// signal, and sum up per board.
#include <unistd.h>

#include <chrono>

#include "channel_list.hpp"
#include "exit_status.hpp"
#include "kavrix/acq/board.hpp"
#include "kavrix/acq/boards.hpp"
#include "kavrix/acq/capture_plan.hpp"
#include "kavrix/acq/error.hpp"
#include "kavrix/acq/nats.hpp"
#include "remote_args.hpp"
#include "summary_line.hpp"

namespace kavrix::cli {

namespace {

using acq::Error;
using acq::ErrorKind;
namespace nats = acq::nats;

[[noreturn]] void usage(const std::string& message) { throw Error(ErrorKind::BadSetting, message); }

// 1G, 512M, 64K or plain bytes; binary multiples.
int64_t parse_bytes(const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  double mult = 1;
  const std::string unit = end ? std::string(end) : "";
  if (unit == "K" || unit == "k" || unit == "KiB") mult = 1024.0;
  else if (unit == "M" || unit == "MiB") mult = 1024.0 * 1024;
  else if (unit == "G" || unit == "GiB") mult = 1024.0 * 1024 * 1024;
  else if (unit == "T" || unit == "TiB") mult = 1024.0 * 1024 * 1024 * 1024;
  else if (!unit.empty()) usage("--max-bytes: " + text + " is not a size (e.g. 512M, 1G)");
  if (!(v > 0)) usage("--max-bytes: " + text + " is not a size (e.g. 512M, 1G)");
  return static_cast<int64_t>(v * mult);
}

// 90s, 30m, 24h, 7d or plain seconds.
double parse_age(const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  const std::string unit = end ? std::string(end) : "";
  double mult = 1;
  if (unit == "m") mult = 60;
  else if (unit == "h") mult = 3600;
  else if (unit == "d") mult = 86400;
  else if (!unit.empty() && unit != "s") usage("--max-age: " + text + " is not a duration (e.g. 90s, 30m, 24h, 7d)");
  if (!(v > 0)) usage("--max-age: " + text + " is not a duration (e.g. 90s, 30m, 24h, 7d)");
  return v * mult;
}

struct Planned {
  std::unique_ptr<acq::Board> board;
  acq::CapturePlan capture;
  acq::BoardMeta meta;
};

}  // namespace

int run_publish(const CommonArgs& a, const RecordArgs& rec, const RemoteArgs& r, StopSignals& signals) {
  std::vector<int> channels;
  try {
    channels = parse_channels(r.channels);
  } catch (const std::invalid_argument& e) {
    usage(e.what());
  }
  nats::ConnectOptions co = connect_options(r, r.to);
  nats::parse_urls(co.urls);  // bad URLs are usage errors, before any board is touched
  nats::JetStreamSetup setup;
  setup.replicas = r.replicas;
  setup.memory = r.storage == "memory";
  setup.maxBytes = parse_bytes(r.maxBytes);
  setup.maxAgeS = parse_age(r.maxAge);
  const std::string host = r.hostId.empty() ? nats::short_host_name() : r.hostId;

  if (rec.all && !a.devices.empty()) usage("--all and -d exclude each other");
  // The cluster first: a refused connection fails before any board is touched.
  nats::Connection conn(co);
  nats::ensure_jet_stream(conn, setup);
  const std::vector<std::string> serials = choose_serials(a, rec);

  const acq::Settings settings = a.parsed();
  std::vector<Planned> plan;
  for (const auto& s : serials) {
    Planned p;
    p.board = std::make_unique<acq::Board>(s);
    plan.push_back(std::move(p));
  }
  for (auto& p : plan) {
    const ADCConfig c = p.board->configure(settings);
    if (acq::describe(c).mode == acq::SampleMode::Io && settings.rateHz)
      usage("--rate has no meaning in io mode: each trigger makes one conversion");
    p.capture = acq::plan_capture(p.board->serial(), c, rec.duration, rec.samples, "; give --oversampling");
    p.board->set_config(p.capture.config);
    p.meta = acq::capture_meta(*p.board, p.capture, channels);
  }

  signals.arm_clean_stop();
  acq::Wakeup wakeup, mainWake;
  std::vector<std::unique_ptr<acq::BoardSource>> streams;
  std::vector<std::unique_ptr<nats::Publisher>> pubs;
  // A publisher ends only after its stream has, so every stream is asked to
  // stop before the publishers are joined: a board that fails to start
  // after others have (or any early way out) then ends them too.
  struct StopStreamsFirst {
    std::vector<std::unique_ptr<acq::BoardSource>>& streams;
    ~StopStreamsFirst() {
      for (auto& s : streams) s->request_stop();
    }
  } stopFirst{streams};
  for (auto& p : plan) {
    acq::BoardSourceOptions o;
    // The publisher drains this ring into its own window at once; the
    // window (--ring-seconds) is what rides out an outage.
    o.ringSeconds = std::min(4.0, r.ringSeconds);
    o.samples = p.capture.samples;
    o.latency = latency_of(rec);
    streams.push_back(std::make_unique<acq::BoardSource>(*p.board, p.capture.rateHz, p.capture.voltsPerCode, o, wakeup));
    if (streams.back()->polling_note()) complain(*streams.back()->polling_note());
    p.meta.firstIndex = streams.back()->first_index();
    p.meta.startNs = streams.back()->start_ns();
    nats::PublishOptions po;
    po.hostId = host;
    po.channels = channels;
    po.ringSeconds = r.ringSeconds;
    // A message waits for more blocks no longer than a conversion may wait in the FIFO.
    po.gather = std::min(po.gather, o.latency);
    pubs.push_back(std::make_unique<nats::Publisher>(conn, *streams.back(), p.meta, po, [&] { mainWake.notify(); }));
    std::fprintf(stderr, "%s: run %s to %s, stream %s, subjects kavrix.%s.%s.*\n", p.meta.serial.c_str(),
                 pubs.back()->run().c_str(), conn.where().c_str(), conn.jet_stream().c_str(),
                 nats::escape_token(host).c_str(), nats::escape_token(p.meta.serial).c_str());
  }

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const bool ioTimed = rec.duration && plan.front().capture.rateHz == 0;
  const bool showProgress = !rec.quiet && (rec.progress || ::isatty(STDERR_FILENO));
  bool stopSent = false, bySignal = false, shown = false;
  auto last = Clock::now();
  for (;;) {
    const uint64_t seen = mainWake.seq();
    bool done = true;
    for (const auto& p : pubs) done &= p->done();
    if (done) break;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (!stopSent && (signals.requested() || (ioTimed && elapsed >= *rec.duration))) {
      bySignal = signals.requested();
      for (auto& s : streams) s->request_stop();
      stopSent = true;
    }
    if (showProgress && Clock::now() - last >= std::chrono::milliseconds(250)) {
      last = Clock::now();
      uint64_t acked = 0, held = 0;
      for (const auto& p : pubs) {
        acked += p->acknowledged();
        held += p->held_bytes();
      }
      std::string text = "\r";
      text += fixed(elapsed, 1) + " s  " + std::to_string(acked) + " conversions stored  " +
              fixed(held / 1e6, 1) + " MB unacknowledged  " + (conn.connected() ? "connected" : "reconnecting") + "\x1b[K";
      std::fputs(text.c_str(), stderr);
      shown = true;
    }
    mainWake.wait(seen, std::chrono::milliseconds(100));
  }
  for (auto& p : pubs) p->join();
  if (shown) std::fputs("\n", stderr);

  int status = kExitOk;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const nats::PublishTotals& t = pubs[i]->totals();
    const acq::SourceEnd& end = streams[i]->ring().end();
    if (end.failed) {
      complain(end.error);
      status = kExitFailure;
    }
    if (acq::total_lost(t.lost) > 0 && !rec.allowLoss) status = worse(status, kExitLoss);
    if (!t.endStored) {
      complain(plan[i].meta.serial + ": the stream did not confirm the end of run " + pubs[i]->run());
      status = worse(status, kExitFailure);
    }
    std::vector<std::string> more{"run " + pubs[i]->run()};
    if (bySignal && end.stopped) more.emplace_back("stopped");
    const std::string line = summary_line(plan[i].meta.serial, t.acknowledged, "stored", t.lost, more);
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  return status;
}

}  // namespace kavrix::cli
