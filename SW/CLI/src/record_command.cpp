// kavrix record: open the boards, configure them, start one stream each,
// feed one writer thread per output file, show progress, stop cleanly on
// a signal, and sum up per board.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "channel_list.hpp"
#include "commands.hpp"
#include "exit_status.hpp"
#include "kavrix/acq/board.hpp"
#include "kavrix/acq/boards.hpp"
#include "kavrix/acq/error.hpp"
#include "kavrix/acq/formats.hpp"
#include "kavrix/acq/sink_writer.hpp"
#include "kavrix/acq/stream.hpp"

namespace kavrix::cli {

namespace {

using acq::Error;
using acq::ErrorKind;
using acq::Format;

[[noreturn]] void usage(const std::string& message) { throw Error(ErrorKind::BadSetting, message); }

Format choose_format(const RecordArgs& r) {
  Format f = Format::Bin;
  if (r.format == "hdf5") f = Format::Hdf5;
  else if (r.format == "csv") f = Format::Csv;
  else if (r.format == "wav") f = Format::Wav;
  else if (r.format == "bin") f = Format::Bin;
  else if (r.output != "-" && !acq::format_from_extension(r.output, f))
    usage("cannot tell the format of " + r.output + " from its extension; give -O hdf5|csv|wav|bin");
  if (r.output == "-" && (f == Format::Hdf5 || f == Format::Wav))
    usage(std::string(acq::format_name(f)) + " cannot go to standard output; use -O bin or -O csv");
  return f;
}

std::vector<std::string> choose_serials(const CommonArgs& a, const RecordArgs& r) {
  if (r.all && !a.devices.empty()) usage("--all and -d exclude each other");
  std::vector<std::string> serials;
  if (r.all) {
    for (const auto& b : acq::list_boards()) serials.push_back(b.serial);
    if (serials.empty()) throw Error(ErrorKind::NoBoard, "no board is present (plug one in, or check with: kavrix list)");
  } else if (a.devices.empty()) {
    serials.push_back(acq::only_board());
  } else {
    for (const auto& d : a.devices) {
      const std::string s = acq::upper_serial(d);
      for (const auto& t : serials)
        if (t == s) usage("-d " + s + " is given twice");
      serials.push_back(s);
    }
  }
  return serials;
}

// PATH with "_SERIAL" before its extension.
std::string path_for(const std::string& path, const std::string& serial) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1)
    return path + "_" + serial;
  return path.substr(0, dot) + "_" + serial + path.substr(dot);
}

struct Planned {
  std::unique_ptr<acq::Board> board;
  double rateHz = 0;  // 0 in io mode
  double voltsPerCode = 0;
  int rangeV = 0, oversampling = 0;
  std::optional<uint64_t> samples;
  ADCConfig config{};
  std::string path;
};

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

class ProgressLine {
 public:
  explicit ProgressLine(bool on) : on_(on) {}
  ~ProgressLine() { end(); }
  void show(double elapsed, std::optional<double> planned, uint64_t conversions, double fill, uint64_t lost) {
    if (!on_) return;
    const double mbps = elapsed > 0 ? conversions * 16.0 / elapsed / 1e6 : 0;
    std::string text = "\r";  // appended piece by piece: GCC 12 warns falsely on "literal" + string
    text += fixed(elapsed, 1);
    if (planned) text += '/' + fixed(*planned, 1);
    text += " s  " + std::to_string(conversions) + " conversions  " + fixed(mbps, 2) + " MB/s  FIFO " +
            fixed(fill * 100, 0) + "%  lost " + std::to_string(lost) + "\x1b[K";
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    shown_ = true;
  }
  void end() {
    if (shown_) std::fputs("\n", stderr);
    shown_ = false;
  }

 private:
  bool on_;
  bool shown_ = false;
};

}  // namespace

int run_record(const CommonArgs& a, const RecordArgs& r, StopSignals& signals) {
  std::vector<int> channels;
  try {
    channels = parse_channels(r.channels);
  } catch (const std::invalid_argument& e) {
    usage(e.what());
  }
  const acq::Settings settings = a.parsed();
  const Format format = choose_format(r);
  if (a.raw && format != Format::Csv) usage("--raw applies to CSV output only");
  const bool toStdout = r.output == "-";
  const std::vector<std::string> serials = choose_serials(a, r);
  if (toStdout && serials.size() > 1) usage("several boards cannot share standard output; give -o PATH");
  const bool split = serials.size() > 1 && format != Format::Hdf5;

  // Boards first: a missing or busy board fails before any file is made.
  std::vector<Planned> plan;
  for (const auto& s : serials) {
    Planned p;
    p.board = std::make_unique<acq::Board>(s);
    plan.push_back(std::move(p));
  }
  for (auto& p : plan) {
    ADCConfig c = p.board->configure(settings);
    const acq::Described d = acq::describe(c);
    const bool io = d.mode == acq::SampleMode::Io;
    if (io && settings.rateHz) usage("--rate has no meaning in io mode: each trigger makes one conversion");
    if (io && format == Format::Wav) usage("WAV needs a fixed rate; io mode has none");
    if (d.oversampling == 0)
      throw Error(ErrorKind::BadSetting, "board " + p.board->serial() +
                                             ": its oversampling select is invalid; give --oversampling");
    p.rateHz = io ? 0 : d.rateHz;
    p.voltsPerCode = d.voltsPerCode;
    p.rangeV = d.rangeV;
    p.oversampling = d.oversampling;
    if (r.samples) p.samples = *r.samples;
    if (r.duration && !io) p.samples = std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(*r.duration * d.rateHz)));
    // The board stops itself after the planned conversions; the reader cuts there too.
    c.SampleCount = p.samples && *p.samples <= UINT32_MAX ? static_cast<uint32_t>(*p.samples) : 0;
    p.board->set_config(c);
    p.config = c;
    p.path = split ? path_for(r.output, p.board->serial()) : r.output;
  }

  // Files next, so "file exists" comes before sampling starts.
  std::vector<std::unique_ptr<acq::Sink>> sinks;
  if (format == Format::Hdf5) {
    sinks.push_back(acq::make_hdf5_sink(r.output, r.overwrite));
  } else {
    for (const auto& p : plan) {
      auto out = std::make_unique<acq::OutputFile>(p.path, r.overwrite);
      if (format == Format::Csv) sinks.push_back(acq::make_csv_sink(std::move(out), a.raw));
      else if (format == Format::Wav) sinks.push_back(acq::make_wav_sink(std::move(out)));
      else sinks.push_back(acq::make_bin_sink(std::move(out)));
    }
  }

  std::vector<acq::BoardMeta> meta;
  const std::string libVersion = acq::library_version();
  for (const auto& p : plan) {
    acq::BoardMeta m;
    m.serial = p.board->serial();
    m.rateHz = p.rateHz;
    m.voltsPerCode = p.voltsPerCode;
    m.rangeV = p.rangeV;
    m.oversampling = p.oversampling;
    m.channels = channels;
    m.libraryVersion = libVersion;
    m.driverVersion = p.board->version(1);
    m.firmwareVersion = p.board->version(2);
    std::memcpy(m.config.data(), &p.config, sizeof p.config);
    meta.push_back(std::move(m));
  }

  signals.arm_clean_stop();
  acq::Wakeup wakeup;
  // The main loop's own: it polls at 100 ms anyway, and waking it on every
  // block of every board cost more than the status line it serves.
  acq::Wakeup mainWake;
  std::vector<std::unique_ptr<acq::Stream>> streams;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    acq::StreamOptions o;
    o.ringSeconds = r.ringSeconds;
    o.samples = plan[i].samples;
    streams.push_back(std::make_unique<acq::Stream>(*plan[i].board, plan[i].rateHz, plan[i].voltsPerCode, o, wakeup));
    meta[i].firstIndex = streams.back()->first_index();
    meta[i].startNs = streams.back()->start_ns();
  }

  std::atomic<bool> writeFailed{false};
  auto onFailure = [&] {
    writeFailed = true;
    mainWake.notify();
  };
  std::vector<std::unique_ptr<acq::SinkWriter>> writers;
  std::vector<std::pair<std::size_t, std::size_t>> where(plan.size());  // board -> writer, slot
  if (format == Format::Hdf5) {
    std::vector<acq::Stream*> all;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      all.push_back(streams[i].get());
      where[i] = {0, i};
    }
    writers.push_back(std::make_unique<acq::SinkWriter>(std::move(sinks[0]), all, meta, wakeup, onFailure));
  } else {
    for (std::size_t i = 0; i < streams.size(); ++i) {
      writers.push_back(std::make_unique<acq::SinkWriter>(std::move(sinks[i]), std::vector<acq::Stream*>{streams[i].get()},
                                                          std::vector<acq::BoardMeta>{meta[i]}, wakeup, onFailure));
      where[i] = {i, 0};
    }
  }

  // Wait for the end, showing progress at most four times a second.
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const bool ioTimed = r.duration && plan.front().rateHz == 0;
  std::optional<double> planned = r.duration;
  if (!planned && r.samples && plan.front().rateHz > 0) planned = *r.samples / plan.front().rateHz;
  ProgressLine progress(!r.quiet && (r.progress || ::isatty(STDERR_FILENO)));
  bool stopSent = false, bySignal = false;
  auto last = Clock::now() - std::chrono::seconds(1);
  for (;;) {
    const uint64_t seen = mainWake.seq();
    bool done = true;
    for (const auto& w : writers) done &= w->done();
    if (done) break;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const bool timeUp = ioTimed && elapsed >= *r.duration;
    if (!stopSent && (signals.requested() || writeFailed || timeUp)) {
      bySignal = signals.requested();
      for (auto& s : streams) s->request_stop();
      stopSent = true;
    }
    if (Clock::now() - last >= std::chrono::milliseconds(250)) {
      last = Clock::now();
      uint64_t conv = 0, lost = 0;
      double fill = 0;
      for (const auto& s : streams) {
        const auto pr = s->progress();
        conv += pr.accounted;
        for (auto l : pr.lost) lost += l;
        fill = std::max(fill, pr.fifoFill);
      }
      progress.show(elapsed, planned, conv, fill, lost);
    }
    mainWake.wait(seen, std::chrono::milliseconds(100));
  }
  for (auto& w : writers) w->join();
  progress.end();

  int status = kExitOk;
  for (const auto& w : writers) {
    if (!w->error().empty()) {
      complain(w->error());
      status = kExitFailure;
    }
  }
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const auto& w = *writers[where[i].first];
    const acq::BoardTotals& t = w.totals()[where[i].second];
    const acq::StreamEnd& end = streams[i]->ring().end();
    if (end.failed) {
      complain(end.error);
      status = kExitFailure;
    }
    const uint64_t lost = t.lost[0] + t.lost[1] + t.lost[2];
    if (lost > 0 && !r.allowLoss) status = worse(status, kExitLoss);
    std::string line = plan[i].board->serial() + ": " + std::to_string(t.rows) + " conversions written, " +
                       std::to_string(lost) + " lost (fifo " + std::to_string(t.lost[0]) + ", recorder " +
                       std::to_string(t.lost[1]) + ", transport " + std::to_string(t.lost[2]) + "), " +
                       (plan[i].rateHz > 0 ? fixed(plan[i].rateHz, 3) + " Hz" : std::string("triggered")) + ", " +
                       (toStdout ? std::string("standard output") : plan[i].path);
    const std::string note = w.note(where[i].second);
    if (!note.empty()) line += ", " + note;
    if (bySignal && end.stopped) line += ", stopped";
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  return status;
}

}  // namespace kavrix::cli
