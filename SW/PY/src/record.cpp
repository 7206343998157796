// Board.record: the command's recording of one board (the same writers, the
// same loss accounting), with Ctrl-C as its clean stop.
#include <cmath>
#include <cstring>

#include "board_binding.hpp"
#include "kavrix/acq/boards.hpp"
#include "kavrix/acq/error.hpp"
#include "kavrix/acq/formats.hpp"
#include "kavrix/acq/settings.hpp"
#include "kavrix/acq/sink_writer.hpp"

namespace kavrix::pyext {

namespace {

using acq::Error;
using acq::ErrorKind;
using acq::Format;

struct RecordArgs {
  std::string path;
  std::optional<double> seconds;
  std::optional<uint64_t> samples;
  std::string format;
  std::vector<int> channels;  // 0-based
  bool overwrite = false;
  bool raw = false;
  double ringSeconds = 4.0;
};

Format choose_format(const RecordArgs& r) {
  Format f = Format::Bin;
  if (r.format == "hdf5") f = Format::Hdf5;
  else if (r.format == "csv") f = Format::Csv;
  else if (r.format == "wav") f = Format::Wav;
  else if (r.format == "bin") f = Format::Bin;
  else if (!r.format.empty())
    throw Error(ErrorKind::BadSetting, "format " + r.format + " is not one of hdf5, csv, wav, bin");
  else if (r.path != "-" && !acq::format_from_extension(r.path, f))
    throw Error(ErrorKind::BadSetting, "cannot tell the format of " + r.path + " from its extension; give format=");
  if (r.path == "-" && (f == Format::Hdf5 || f == Format::Wav))
    throw Error(ErrorKind::BadSetting, std::string(acq::format_name(f)) + " cannot go to standard output");
  if (r.raw && f != Format::Csv) throw Error(ErrorKind::BadSetting, "raw applies to CSV output only");
  return f;
}

py::dict record(PyBoard& pb, const RecordArgs& r) {
  pb.check_idle();
  const std::shared_ptr<acq::Board> board = pb.board();
  const Format format = choose_format(r);

  // Configuration, then the file (so "file exists" comes before sampling).
  ADCConfig c = board->config();
  const acq::Described d = acq::describe(c);
  const bool io = d.mode == acq::SampleMode::Io;
  if (io && format == Format::Wav) throw Error(ErrorKind::BadSetting, "WAV needs a fixed rate; io mode has none");
  if (d.oversampling == 0)
    throw Error(ErrorKind::BadSetting, "board " + board->serial() + ": its oversampling select is invalid");
  const double rateHz = io ? 0 : d.rateHz;
  std::optional<uint64_t> samples = r.samples;
  if (r.seconds && !io) samples = std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(*r.seconds * rateHz)));
  c.SampleCount = samples && *samples <= UINT32_MAX ? static_cast<uint32_t>(*samples) : 0;
  board->set_config(c);

  std::unique_ptr<acq::Sink> sink;
  if (format == Format::Hdf5) {
    sink = acq::make_hdf5_sink(r.path, r.overwrite);
  } else {
    auto out = std::make_unique<acq::OutputFile>(r.path, r.overwrite);
    if (format == Format::Csv) sink = acq::make_csv_sink(std::move(out), r.raw);
    else if (format == Format::Wav) sink = acq::make_wav_sink(std::move(out));
    else sink = acq::make_bin_sink(std::move(out));
  }

  acq::BoardMeta meta;
  meta.serial = board->serial();
  meta.rateHz = rateHz;
  meta.voltsPerCode = d.voltsPerCode;
  meta.rangeV = d.rangeV;
  meta.oversampling = d.oversampling;
  meta.channels = r.channels;
  meta.libraryVersion = acq::library_version();
  meta.driverVersion = board->version(1);
  meta.firmwareVersion = board->version(2);
  std::memcpy(meta.config.data(), &c, sizeof c);

  acq::Wakeup wakeup;
  acq::StreamOptions so;
  so.ringSeconds = r.ringSeconds;
  so.samples = samples;
  acq::Stream stream(*board, rateHz, d.voltsPerCode, so, wakeup);
  meta.firstIndex = stream.first_index();
  meta.startNs = stream.start_ns();
  std::atomic<bool> writeFailed{false};
  acq::SinkWriter writer(std::move(sink), {&stream}, {meta}, wakeup, [&] {
    writeFailed = true;
    wakeup.notify();
  });

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  bool stopSent = false, interrupted = false;
  std::optional<py::error_already_set> otherError;
  while (!writer.done()) {
    const uint64_t seen = wakeup.seq();
    if (!stopSent && PyErr_CheckSignals() != 0) {
      py::error_already_set e;
      if (e.matches(PyExc_KeyboardInterrupt)) interrupted = true;
      else otherError.emplace(std::move(e));
      stream.request_stop();
      stopSent = true;
    }
    const bool timeUp = io && r.seconds && std::chrono::duration<double>(Clock::now() - start).count() >= *r.seconds;
    if (!stopSent && (writeFailed || timeUp)) {
      stream.request_stop();
      stopSent = true;
    }
    wait_released(wakeup, seen);
  }
  {
    py::gil_scoped_release nogil;
    writer.join();
  }
  if (otherError) throw *otherError;

  const acq::BoardTotals& t = writer.totals().at(0);
  const acq::StreamEnd& end = stream.ring().end();
  py::dict s;
  s["serial"] = board->serial();
  s["path"] = r.path;
  s["written"] = t.rows;
  s["lost_fifo"] = t.lost[0];
  s["lost_recorder"] = t.lost[1];
  s["lost_transport"] = t.lost[2];
  s["rate_hz"] = rateHz;
  s["stopped"] = interrupted && end.stopped;
  s["first_index"] = meta.firstIndex;
  s["note"] = writer.note(0);
  py::object error = py::none(), kind = py::none();
  if (!writer.error().empty()) {
    error = py::str(writer.error());
    kind = py::str("Error");
  } else if (end.failed) {
    error = py::str(end.error);
    kind = py::str(end.boardLeft ? "BoardGoneError" : "Error");
  }
  s["error"] = error;
  s["error_kind"] = kind;
  return s;
}

}  // namespace

void bind_record(py::module_& m) {
  m.def(
      "_record",
      [](PyBoard& board, const std::string& path, std::optional<double> seconds, std::optional<uint64_t> samples,
         const std::string& format, std::vector<int> channels, bool overwrite, bool raw, double ringSeconds) {
        RecordArgs r{path, seconds, samples, format, std::move(channels), overwrite, raw, ringSeconds};
        return record(board, r);
      },
      py::arg("board"), py::arg("path"), py::arg("seconds"), py::arg("samples"), py::arg("format"),
      py::arg("channels"), py::arg("overwrite"), py::arg("raw"), py::arg("ring_seconds"));
}

}  // namespace kavrix::pyext
