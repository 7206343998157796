// kavrix record: open the boards, configure them, open the files, record
// (one stream per board, one writer thread per file: acq::Recording), show
// progress, stop cleanly on a signal, and sum up per board.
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
#include "kavrix/acq/recording.hpp"
#include "summary_line.hpp"

namespace kavrix::cli {

namespace {

using acq::Error;
using acq::ErrorKind;
using acq::Format;

// BadSetting is the kind that main maps to exit status 2; errors of other kinds exit 1.
[[noreturn]] void usage(const std::string& message) { throw Error(ErrorKind::BadSetting, message); }

// The command's words in the format's refusals.
constexpr acq::FormatWords kFormatWords{.giveFormat = "give -O hdf5|csv|wav|bin",
                                        .stdoutFormats = "use -O bin or -O csv"};

// A status line on stderr that is rewritten in place: "\r" returns to its start and the closing
// escape clears what a longer earlier text left behind. The destructor ends the line, so a message
// printed after an exception starts on a fresh one.
class ProgressLine {
 public:
  explicit ProgressLine(bool on) : on_(on) {}
  ~ProgressLine() { end(); }
  void show(double elapsed, std::optional<double> planned, uint64_t conversions, double fill, uint64_t lost) {
    if (!on_) return;
    // A conversion is eight 16-bit codes, 16 bytes: 100000 conversions in one second show as 1.60
    // MB/s. The test avoids dividing by zero at the start.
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
  // Clearing shown_ makes a second call do nothing, so the destructor adds no extra newline after
  // an explicit end().
  void end() {
    if (shown_) std::fputs("\n", stderr);
    shown_ = false;
  }

 private:
  bool on_;
  bool shown_ = false;
};

}  // namespace

std::string path_for(const std::string& path, const std::string& tag) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // Only a dot inside the file name, and not at its start, begins an extension. With tag A1,
  // "out/run.csv" gives "out/run_A1.csv" and "out.d/run" gives "out.d/run_A1". Without a slash,
  // slash + 1 wraps from npos to 0, so ".csv" counts as a name without extension and gives
  // ".csv_A1".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1)
    return path + "_" + tag;
  return path.substr(0, dot) + "_" + tag + path.substr(dot);
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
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
      // Upper-casing comes before the comparison, so the same serial typed in two cases is still
      // found as a repeat.
      const std::string s = acq::upper_serial(d);
      for (const auto& t : serials)
        if (t == s) usage("-d " + s + " is given twice");
      serials.push_back(s);
    }
  }
  return serials;
}

// Works in an order that fails early: arguments, then boards, then files, then sampling. After
// that it only waits and reports until the recording is done, and the exit status is gathered from
// errors and losses at the end.
int run_record(const CommonArgs& a, const RecordArgs& r, StopSignals& signals) {
  std::vector<int> channels;
  try {
    channels = parse_channels(r.channels);
  } catch (const std::invalid_argument& e) {
    // Rethrown as a settings error, since main would give a plain std::invalid_argument the
    // failure status instead of the usage one.
    usage(e.what());
  }
  const acq::Settings settings = a.parsed();
  const Format format = acq::output_format(r.format, r.output, kFormatWords);
  if (a.raw && format != Format::Csv) usage("--raw applies to CSV output only");
  const bool toStdout = r.output == "-";
  const std::vector<std::string> serials = choose_serials(a, r);
  if (toStdout && serials.size() > 1) usage("several boards cannot share standard output; give -o PATH");
  // HDF5 holds all boards in one file; the other formats need a file per board, named by its
  // serial.
  const bool split = serials.size() > 1 && format != Format::Hdf5;

  // Boards first: a missing or busy board fails before any file is made.
  std::vector<std::unique_ptr<acq::Board>> opened;
  // Every board is opened before the first is configured, so a busy second board leaves the first
  // one's configuration alone. The plan refers to these boards, so they must outlive the
  // recording.
  for (const auto& s : serials) opened.push_back(std::make_unique<acq::Board>(s));
  std::vector<acq::RecordedBoard> plan;
  std::vector<std::string> paths;
  for (auto& board : opened) {
    const ADCConfig c = board->configure(settings);
    if (acq::describe(c).mode == acq::SampleMode::Io && settings.rateHz)
      usage("--rate has no meaning in io mode: each trigger makes one conversion");
    plan.push_back(acq::plan_board(*board, c, format, r.duration, r.samples, "; give --oversampling"));
    paths.push_back(split ? path_for(r.output, board->serial()) : r.output);
  }

  // Files next, so "file exists" comes before sampling starts.
  const acq::SinkOptions sinkOptions{.overwrite = r.overwrite, .raw = a.raw};
  // HDF5 gets a single sink however many boards there are; otherwise the sinks follow the order of
  // the boards in plan.
  std::vector<std::unique_ptr<acq::Sink>> sinks;
  if (format == Format::Hdf5) {
    sinks.push_back(acq::open_sink(format, r.output, sinkOptions));
  } else {
    for (const auto& path : paths) sinks.push_back(acq::open_sink(format, path, sinkOptions));
  }

  // A rate of 0 marks triggered conversions. The first board speaks for the rest because all were
  // given the same settings.
  const bool io = plan.front().rateHz == 0;
  acq::RecordingOptions options;
  options.channels = channels;
  options.ringSeconds = r.ringSeconds;
  options.latency = latency_of(r);
  // Without a known rate a duration cannot be turned into a number of conversions, so it is kept
  // as wall time.
  if (io) options.wallSeconds = r.duration;
  acq::Recording recording(plan, std::move(sinks), options);
  signals.arm_clean_stop();
  recording.start();
  for (const auto& note : recording.polling_notes()) complain(note);

  // Wait for the end, showing progress at most four times a second.
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::optional<double> planned = r.duration;
  // A sample count becomes an expected time for display: 10000 samples at 2000 Hz show as 5.0 s.
  // In io mode there is no rate to divide by.
  if (!planned && r.samples && !io) planned = *r.samples / plan.front().rateHz;
  ProgressLine progress(!r.quiet && (r.progress || ::isatty(STDERR_FILENO)));
  // Set one second back so that the first pass already shows a line.
  auto last = Clock::now() - std::chrono::seconds(1);
  for (;;) {
    // Read before the state is examined, so a change made during this pass differs from seen when
    // wait is called. The 100 ms limit there also brings the loop back to look at the signals.
    const uint64_t seen = recording.seq();
    if (recording.done()) break;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (!recording.stop_requested() && signals.requested()) recording.request_stop(acq::EndReason::Stopped);
    recording.check();
    if (Clock::now() - last >= std::chrono::milliseconds(250)) {
      last = Clock::now();
      uint64_t conv = 0, lost = 0;
      double fill = 0;
      for (std::size_t i = 0; i < recording.boards(); ++i) {
        const auto pr = recording.progress(i);
        conv += pr.accounted;
        lost += acq::total_lost(pr.lost);
        // Conversions and losses are summed over the boards, but the FIFO figure is that of the
        // fullest board.
        fill = std::max(fill, pr.fifoFill);
      }
      progress.show(elapsed, planned, conv, fill, lost);
    }
    recording.wait(seen, std::chrono::milliseconds(100));
  }
  recording.join();
  progress.end();

  int status = kExitOk;
  for (const auto& e : recording.errors()) {
    complain(e);
    status = kExitFailure;
  }
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const acq::BoardTotals& t = recording.totals(i);
    const acq::SourceEnd& end = recording.end(i);
    if (end.failed) {
      complain(end.error);
      status = kExitFailure;
    }
    // worse() keeps an earlier failure from being replaced by the loss status.
    if (acq::total_lost(t.lost) > 0 && !r.allowLoss) status = worse(status, kExitLoss);
    std::vector<std::string> more{plan[i].rateHz > 0 ? fixed(plan[i].rateHz, 3) + " Hz" : std::string("triggered"),
                                  toStdout ? std::string("standard output") : paths[i]};
    if (const std::string note = recording.note(i); !note.empty()) more.push_back(note);
    if (t.end != acq::EndReason::Finished) more.emplace_back(acq::end_reason_name(t.end));
    const std::string line = summary_line(plan[i].board->serial(), t.rows, "written", t.lost, more);
    // Summaries go to stderr because standard output may be carrying the recorded data.
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  return status;
}

}  // namespace kavrix::cli
