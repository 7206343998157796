// Board.record: the command's recording (acq::Recording) of one board, with
// Ctrl-C, or the board's close() from another thread, as its clean stop.
#include "record.hpp"

#include "board_binding.hpp"
#include "kavrix/acq/error.hpp"
#include "kavrix/acq/formats.hpp"
#include "kavrix/acq/recording.hpp"
#include "kavrix/acq/recording_reader.hpp"

namespace kavrix::pyext {

using acq::Error;
using acq::ErrorKind;
using acq::Format;

Format choose_format(const RecordArgs& r) {
  const Format f = acq::output_format(r.format, r.path, {.giveFormat = "give format="});
  // Tests the resolved format, so raw also passes when the format is empty and the path's
  // extension means CSV.
  if (r.raw && f != Format::Csv) throw Error(ErrorKind::BadSetting, "raw applies to CSV output only");
  return f;
}

namespace {

// Runs one recording to its end and returns its totals as a dict. Errors found at the end go into
// error and error_kind rather than being thrown, so the counts still reach the caller. The closing
// flag must live as long as the call: the board counts as busy until it goes.
py::dict record(PyBoard& pb, const RecordArgs& r) {
  // Set by close() from another thread: the recording then stops as on Ctrl-C.
  const std::shared_ptr<std::atomic<bool>> closing = pb.begin_recording();
  const std::shared_ptr<acq::Board> board = pb.board();
  const Format format = choose_format(r);

  // Configuration, then the file (so "file exists" comes before sampling).
  std::vector<acq::RecordedBoard> plan;
  {
    py::gil_scoped_release nogil;
    plan.push_back(acq::plan_board(*board, board->config(), format, r.seconds, r.samples, ""));
  }
  // Without a sample rate, seconds cannot be turned into a sample count (2 s at 1000 Hz is 2000
  // samples, at 0 Hz none), so further down it limits the wall time instead.
  const bool io = plan[0].rateHz == 0;
  std::vector<std::unique_ptr<acq::Sink>> sinks;
  sinks.push_back(acq::open_sink(format, r.path, {.overwrite = r.overwrite, .raw = r.raw}));
  acq::RecordingOptions options;
  options.channels = r.channels;
  options.ringSeconds = r.ringSeconds;
  if (r.latency) options.latency = latency_from_seconds(*r.latency);
  if (io) options.wallSeconds = r.seconds;
  // Optional, so that it can be built inside the GIL-free block and outlive it.
  std::optional<acq::Recording> made;
  {
    py::gil_scoped_release nogil;  // reading the version texts and starting wait for the board
    made.emplace(plan, std::move(sinks), options);
    made->start();
  }
  acq::Recording& recording = *made;
  // Said once, as a warning: the recording goes on by polling.
  for (const auto& note : recording.polling_notes())
    if (PyErr_WarnEx(PyExc_UserWarning, note.c_str(), 1) != 0) throw py::error_already_set();

  bool interrupted = false;
  std::optional<py::error_already_set> otherError;
  while (!recording.done()) {
    // Read before the checks, so that progress made while they run lets the wait below return at
    // once instead of being missed.
    const uint64_t seen = recording.seq();
    if (!recording.stop_requested() && *closing) {
      interrupted = true;
      recording.request_stop();
    }
    // Runs pending Python signal handlers, hence under the GIL. Once a stop is requested, the loop
    // no longer looks at signals and goes on until done().
    if (!recording.stop_requested() && PyErr_CheckSignals() != 0) {
      py::error_already_set e;
      // A handler may raise something other than KeyboardInterrupt; that is kept until the
      // recording has been joined and then rethrown.
      if (e.matches(PyExc_KeyboardInterrupt)) interrupted = true;
      else otherError.emplace(std::move(e));
      recording.request_stop();
    }
    recording.check();
    py::gil_scoped_release nogil;
    // kSignalPoll bounds the wait to 100 ms, so Ctrl-C or a close() is noticed even when the
    // recording makes no progress.
    recording.wait(seen, kSignalPoll);
  }
  {
    py::gil_scoped_release nogil;
    recording.join();
  }
  if (otherError) throw *otherError;

  const acq::BoardTotals& t = recording.totals(0);
  const acq::SourceEnd& end = recording.end(0);
  const std::vector<std::string> errors = recording.errors();
  py::dict s;
  s["serial"] = board->serial();
  s["path"] = r.path;
  s["written"] = t.rows;
  s["lost_fifo"] = t.lost[0];
  s["lost_recorder"] = t.lost[1];
  s["lost_transport"] = t.lost[2];
  s["rate_hz"] = plan[0].rateHz;
  // Needs both: a stop seen here that came too late to end the source does not count as stopped.
  s["stopped"] = interrupted && end.stopped;
  s["first_index"] = recording.first_index(0);
  s["note"] = recording.note(0);
  py::object error = py::none(), kind = py::none();
  // The recording's own errors come before a source failure, and only the first is reported.
  if (!errors.empty()) {
    error = py::str(errors.front());
    kind = py::str("Error");
  } else if (end.failed) {
    error = py::str(end.error);
    kind = py::str(end.boardLeft ? "BoardGoneError" : "Error");
  }
  s["error"] = error;
  s["error_kind"] = kind;
  return s;
}

py::dict read_back(const std::string& path, const std::string& serial) {
  acq::ReadBack r;
  {
    py::gil_scoped_release nogil;
    r = acq::read_recording(path, serial);
  }
  const auto rows = static_cast<py::ssize_t>(r.rows);
  const auto cols = static_cast<py::ssize_t>(r.channels.size());
  py::dict d;
  // The casts give both arms of the conditional one type, as the arrays of codes and of volts
  // differ. With 1000 rows and 4 channels the shape is (1000, 4).
  d["data"] = r.hasCodes ? py::object(to_array(std::move(r.codes), {rows, cols}))
                         : py::object(to_array(std::move(r.volts), {rows, cols}));
  d["is_codes"] = r.hasCodes;
  d["index"] = to_array(std::move(r.index), {rows});
  py::list gaps;
  for (const auto& g : r.gaps) gaps.append(py::make_tuple(g.first, g.count, std::string(acq::cause_name(g.cause))));
  d["gaps"] = gaps;
  d["serial"] = r.serial;
  d["rate_hz"] = r.rateHz;
  d["volts_per_code"] = r.voltsPerCode;
  d["channels"] = r.channels;
  d["first_index"] = r.firstIndex;
  d["start_utc"] = r.startUtc;
  d["complete"] = r.complete;
  d["end_reason"] = r.endReason;
  d["requested"] = r.requested;
  return d;
}

}  // namespace

void bind_record(py::module_& m) {
  m.def("_read_recording", &read_back, py::arg("path"), py::arg("serial"));
  m.def(
      "_record",
      [](PyBoard& board, const std::string& path, std::optional<double> seconds, std::optional<uint64_t> samples,
         const std::string& format, std::vector<int> channels, bool overwrite, bool raw, double ringSeconds,
         std::optional<double> latency) {
        // Filled by position in the order of RecordArgs' fields; swapping overwrite and raw would
        // still compile.
        RecordArgs r{path, seconds, samples, format, std::move(channels), overwrite, raw, ringSeconds, latency};
        return record(board, r);
      },
      py::arg("board"), py::arg("path"), py::arg("seconds"), py::arg("samples"), py::arg("format"),
      py::arg("channels"), py::arg("overwrite"), py::arg("raw"), py::arg("ring_seconds"),
      py::arg("latency") = py::none());
}

}  // namespace kavrix::pyext
