// kavrix._Remote and kavrix._RemoteRun: a NATS JetStream cluster's runs,
// and one run seen as a view-only board. Its stream drains a
// nats::RunFollower through the same BlockReader as a local board's; its
// recording replays the run into the sinks of `kavrix record --from`.
#include <cmath>
#include <cstring>

#include "board_binding.hpp"
#include "kavrix/acq/boards.hpp"
#include "kavrix/acq/capture_plan.hpp"
#include "kavrix/acq/error.hpp"
#include "kavrix/acq/nats.hpp"
#include "kavrix/acq/recording.hpp"
#include "kavrix/acq/sink.hpp"
#include "record.hpp"

namespace kavrix::pyext {

namespace {

using acq::Error;
using acq::ErrorKind;
namespace nats = acq::nats;

// Holds one shared reference to the connection, and conn_ doubles as the open or closed flag: null
// means closed. Methods that go to the network first take their own copy through connection(), so
// a close() from another Python thread can't pull the connection from under them.
class PyRemote {
 public:
  explicit PyRemote(const nats::ConnectOptions& options) {
    std::shared_ptr<nats::Connection> c;
    {
      // The inner scope ends the release before conn_ is set, so the member changes with the GIL
      // held.
      py::gil_scoped_release nogil;  // connecting waits for the servers
      c = std::make_shared<nats::Connection>(options);
    }
    conn_ = std::move(c);
  }

  // A reference of the caller's own: keep it across a GIL release, since
  // close() may run on another thread meanwhile. GIL held.
  std::shared_ptr<nats::Connection> connection() const {
    if (!conn_) throw Error(ErrorKind::Device, "the connection to the cluster is closed (connect again)");
    return conn_;
  }
  // A run's streams keep their own reference: they go on until they end.
  // The member changes with the GIL held; the connection closes without it.
  void close() {
    // Moving out empties conn_ at once, so other threads see closed() before the teardown starts.
    // The explicit reset matters: locals die in reverse order, so without it the connection would
    // be dropped after nogil had taken the GIL back. A second close() finds null and does nothing.
    std::shared_ptr<nats::Connection> c = std::move(conn_);
    py::gil_scoped_release nogil;
    c.reset();
  }
  bool closed() const { return !conn_; }

  // Runs whose metadata the decoder refused are left out (and listed in
  // `refused` when given).
  std::vector<nats::RunInfo> runs(std::vector<nats::RefusedRun>* refused = nullptr) const {
    const auto c = connection();
    py::gil_scoped_release nogil;
    try {
      return nats::list_runs(*c, refused);
    } catch (const Error& e) {
      // Only NoBoard becomes an empty list; other kinds reach the caller.
      if (e.kind() != ErrorKind::NoBoard) throw;  // no bucket yet: nothing was ever published
      return {};
    }
  }

 private:
  std::shared_ptr<nats::Connection> conn_;
};

// A run as it stood when it was listed: run_ never changes afterwards, so `ended` and the totals
// don't advance while the run goes on. It shares the connection, so closing the _Remote it came
// from doesn't end its use here.
class PyRemoteRun {
 public:
  PyRemoteRun(std::shared_ptr<nats::Connection> c, nats::RunInfo run) : conn_(std::move(c)), run_(std::move(run)) {}
  const nats::RunInfo& info() const { return run_; }
  const std::shared_ptr<nats::Connection>& connection() const { return conn_; }

  ADCConfig config() const {
    // The metadata carries the settings as raw bytes. They are copied rather than cast, which
    // avoids alignment and aliasing trouble, and the assertion stops the build if the struct and
    // the byte array drift apart in size.
    static_assert(sizeof(ADCConfig) == sizeof(run_.meta.config));
    ADCConfig c;
    std::memcpy(&c, run_.meta.config.data(), sizeof c);
    return c;
  }

  // Follows the run from its first message; `o.channels` must have been published.
  std::shared_ptr<BlockReader> start_stream(const ReaderOptions& o) const {
    // Only the channels and the sample limit go to the follower; the block size and volts reach
    // the BlockReader through `o`.
    nats::ReadOptions ro;
    ro.channels = o.channels;
    ro.samples = o.samples;
    // Captures ro and o by reference, so it must not be called after start_stream returns. It may
    // run without the GIL and so must touch no Python object.
    auto make = [&](acq::Wakeup& w) -> std::unique_ptr<acq::Source> {
      return std::make_unique<nats::RunFollower>(conn_, run_, ro, o.ringSeconds, w);
    };
    py::gil_scoped_release nogil;
    return std::make_shared<BlockReader>(make, run_.meta.rateHz, run_.meta.voltsPerCode, run_.serial, o);
  }

 private:
  std::shared_ptr<nats::Connection> conn_;
  nats::RunInfo run_;
};

// The fields are told apart by position alone, so a change of order here must be matched wherever
// the tuple is unpacked. Needs the GIL, as it builds Python objects.
py::tuple run_tuple(const nats::RunInfo& x) {
  py::list channels;
  for (int c : x.meta.channels) channels.append(acq::channel_name(c));
  py::object written = py::none(), lost = py::none();
  // Until the run has ended, written and lost stay None, which keeps "not known yet" apart from a
  // count of 0.
  if (x.ended) {
    written = py::int_(x.totals.rows);
    lost = py::make_tuple(x.totals.lost[0], x.totals.lost[1], x.totals.lost[2]);
  }
  return py::make_tuple(x.host, x.serial, x.run, acq::iso8601_utc(x.meta.startNs), x.meta.startNs, x.meta.firstIndex,
                        x.meta.rateHz, channels, x.ended, written, lost);
}

// The settings are checked before the sink is opened, so a request refused here doesn't touch the
// file at r.path. Called with the GIL held, and returns with it held.
py::dict record(const PyRemoteRun& rr, const RecordArgs& r) {
  const nats::RunInfo& run = rr.info();
  const acq::Format format = choose_format(r);
  if (r.path == "-") throw Error(ErrorKind::BadSetting, "a remote board records to files; give a path");
  // r.seconds is tested for presence, not value: seconds=0 counts as given. Without a rate,
  // seconds can't become a number of samples, hence the hint to use samples=. When both seconds
  // and WAV apply, the message speaks of seconds.
  if (run.meta.rateHz <= 0 && (format == acq::Format::Wav || r.seconds))
    throw Error(ErrorKind::BadSetting, "run " + run.run + " has no fixed rate (triggered): " +
                                           (r.seconds ? "give samples= instead of seconds=" : "WAV needs one"));
  nats::ReadOptions o;
  o.channels = r.channels;
  o.samples = acq::capture_span(r.seconds, r.samples, run.meta.rateHz);
  // Ctrl-C: the replay polls this on this thread, so the interpreter's
  // signal handlers may run here; the recording then ends cleanly.
  bool interrupted = false;
  // Keeps the Python error until the replay has returned, instead of throwing it through read_run.
  // It lives outside the GIL-free scope, so it is also destroyed with the GIL held.
  std::optional<py::error_already_set> pending;
  o.stopRequested = [&] {
    // Once stopped, the answer must stay true. emplace() below takes the error out of the
    // interpreter, so asking PyErr_CheckSignals again would give 0 and revoke the stop.
    if (pending) return true;
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() == 0) return false;
    pending.emplace();
    // A signal handler may raise something other than KeyboardInterrupt; that stops the replay
    // too, but is thrown on below.
    interrupted = pending->matches(PyExc_KeyboardInterrupt);
    return true;
  };
  std::unique_ptr<acq::Sink> sink = acq::open_sink(format, r.path, {.overwrite = r.overwrite, .raw = r.raw});
  nats::ReadResult res;
  {
    py::gil_scoped_release nogil;
    res = nats::read_run(*rr.connection(), run, *sink, o);
  }
  // Thrown only here, where the GIL is held again. KeyboardInterrupt isn't passed on: the caller
  // gets the summary of what was written.
  if (pending && !interrupted) throw *pending;
  py::dict s;
  s["serial"] = run.serial;
  s["path"] = r.path;
  s["written"] = res.totals.rows;
  s["lost_fifo"] = res.totals.lost[0];
  s["lost_recorder"] = res.totals.lost[1];
  s["lost_transport"] = res.totals.lost[2];
  s["rate_hz"] = run.meta.rateHz;
  // A Ctrl-C that arrives when the replay has already reached the run's end cut nothing short:
  // interrupted and ended both true give False.
  s["stopped"] = interrupted && !res.ended;
  s["first_index"] = run.meta.firstIndex;
  s["note"] = sink->note(0);
  // Always None here, since failures leave as exceptions.
  s["error"] = py::none();
  s["error_kind"] = py::none();
  return s;
}

}  // namespace

// The arguments have names but no defaults, so the Python caller must pass each of them.
void bind_remote(py::module_& m) {
  py::class_<PyRemote>(m, "_Remote")
      .def(py::init([](const std::string& urls, const std::string& stream, const std::string& userFile,
                       const std::string& tokenFile, const std::string& tlsCa, const std::string& tlsCert,
                       const std::string& tlsKey) {
             nats::ConnectOptions co;
             co.urls = urls;
             co.jetStream = stream;
             co.userFile = userFile;
             co.tokenFile = tokenFile;
             co.tlsCa = tlsCa;
             co.tlsCert = tlsCert;
             co.tlsKey = tlsKey;
             return std::make_unique<PyRemote>(co);
           }),
           py::arg("urls"), py::arg("stream"), py::arg("user_file"), py::arg("token_file"), py::arg("tls_ca"),
           py::arg("tls_cert"), py::arg("tls_key"))
      .def_property_readonly("where", [](const PyRemote& r) { return r.connection()->where(); })
      .def_property_readonly("stream", [](const PyRemote& r) { return r.connection()->jet_stream(); })
      .def_property_readonly("closed", &PyRemote::closed)
      .def("close", &PyRemote::close)
      .def("runs",
           [](const PyRemote& r) {
             py::list out;
             // runs() has the GIL back when it returns, so the tuples can be built here.
             for (const auto& x : r.runs(nullptr)) out.append(run_tuple(x));
             return out;
           })
      .def(
          "open",
          [](const PyRemote& r, const std::string& serial, const std::string& run) {
            // One reference serves the listing's description and the opened run, even if close()
            // runs while runs() has the GIL released.
            const auto c = r.connection();
            std::vector<nats::RefusedRun> refused;
            const std::vector<nats::RunInfo> listed = r.runs(&refused);
            const std::vector<nats::RunInfo> chosen =
                nats::choose_runs(listed, acq::upper_serial(serial), run, c->jet_stream() + " at " + c->where(), refused);
            // The choice may match none or several; front() is valid only after this check.
            if (chosen.size() != 1)
              throw Error(ErrorKind::BadSetting, "open one run at a time; give run=ID (see runs())");
            return std::make_unique<PyRemoteRun>(c, chosen.front());
          },
          py::arg("serial"), py::arg("run"));

  py::class_<PyRemoteRun>(m, "_RemoteRun")
      .def_property_readonly("info", [](const PyRemoteRun& r) { return run_tuple(r.info()); })
      .def("settings",
           [](const PyRemoteRun& r) {
             py::dict s = settings_of(r.config());
             // The rate and scale the publisher measured and sent.
             s["rate"] = r.info().meta.rateHz;
             s["volts_per_code"] = r.info().meta.voltsPerCode;
             return s;
           })
      .def("versions",
           [](const PyRemoteRun& r) {
             const acq::BoardMeta& meta = r.info().meta;
             py::dict d;
             d["library"] = meta.libraryVersion;
             d["driver"] = meta.driverVersion;
             d["firmware"] = meta.firmwareVersion;
             return d;
           })
      .def("stream",
           [](const PyRemoteRun& r, std::optional<uint64_t> block, bool volts, std::vector<int> channels,
              std::optional<uint64_t> samples, double ringSeconds) {
             // Filled by position, so it must follow the member order of ReaderOptions. Latency
             // isn't set here and keeps its default, unlike in _Stream's constructor.
             const ReaderOptions o{block, volts, std::move(channels), samples, ringSeconds};
             return make_block_iterator(r.start_stream(o));
           },
           py::arg("block"), py::arg("volts"), py::arg("channels"), py::arg("samples"), py::arg("ring_seconds"))
      .def("record",
           [](const PyRemoteRun& r, const std::string& path, std::optional<double> seconds,
              std::optional<uint64_t> samples, const std::string& format, std::vector<int> channels, bool overwrite,
              bool raw) {
             // Also filled by position; the last two members can't be set from Python here.
             RecordArgs a{path, seconds, samples, format, std::move(channels), overwrite, raw, 0, std::nullopt};
             return record(r, a);
           },
           py::arg("path"), py::arg("seconds"), py::arg("samples"), py::arg("format"), py::arg("channels"),
           py::arg("overwrite"), py::arg("raw"));
}

}  // namespace kavrix::pyext
