// kavrix list --from and kavrix record --from: the runs a JetStream stream
// holds, and one board's run written as a local recording would be.
#include <unistd.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "channel_list.hpp"
#include "exit_status.hpp"
#include "kavrix/acq/boards.hpp"
#include "kavrix/acq/capture_plan.hpp"
#include "kavrix/acq/error.hpp"
#include "kavrix/acq/formats.hpp"
#include "kavrix/acq/recording.hpp"
#include "remote_args.hpp"
#include "summary_line.hpp"
#ifdef KAVRIX_HAVE_NATS
#include "kavrix/acq/nats.hpp"
#endif

namespace kavrix::cli {

// Binds the shared connection options, then runs the two commands that read a stream. Both build
// ConnectOptions from r.from, open a Connection and let list_runs fill one vector with runs and
// another with refused entries. The listing prints the runs as a table or as JSON; recording
// checks the settings, picks runs with choose_runs and passes each through its own sink with
// read_run. Bad settings leave as exceptions, while loss and abandoned runs only change the
// returned status. CLI11 writes into r during parsing, so r must still exist then.
void add_connection_options(CLI::App* sub, RemoteArgs& r) {
  auto* g = sub->add_option_group("NATS", "the cluster, and how to reach it");
  g->add_option("--stream", r.jetStream, "JetStream stream (default KAVRIX)");
  g->add_option("--user-file", r.userFile, "file: user on the first line, password on the second")->check(CLI::ExistingFile);
  g->add_option("--token-file", r.tokenFile, "file: the token on its first line")->check(CLI::ExistingFile);
  g->add_option("--tls-ca", r.tlsCa, "PEM file of the CA that signed the servers' certificates (tls:// URLs)")
      ->check(CLI::ExistingFile);
  g->add_option("--tls-cert", r.tlsCert, "PEM client certificate (tls:// URLs)")->check(CLI::ExistingFile);
  g->add_option("--tls-key", r.tlsKey, "PEM key of --tls-cert")->check(CLI::ExistingFile);
}

#ifdef KAVRIX_HAVE_NATS

// The URLs come as a separate argument because r holds two sets, to and from, and only the caller
// knows which applies.
acq::nats::ConnectOptions connect_options(const RemoteArgs& r, const std::string& urls) {
  acq::nats::ConnectOptions co;
  co.urls = urls;
  co.jetStream = r.jetStream;
  co.userFile = r.userFile;
  co.tokenFile = r.tokenFile;
  co.tlsCa = r.tlsCa;
  co.tlsCert = r.tlsCert;
  co.tlsKey = r.tlsKey;
  return co;
}

namespace {

using acq::Error;
using acq::ErrorKind;
using acq::Format;
namespace nats = acq::nats;

// Throws instead of returning, so the code after a call can rely on the condition that was
// checked.
[[noreturn]] void usage(const std::string& message) { throw Error(ErrorKind::BadSetting, message); }

// One line for each bucket entry the decoder refused: the run is left out.
void report_refused(const std::vector<nats::RefusedRun>& refused) {
  for (const auto& x : refused)
    std::fprintf(stderr, "kavrix: skipped the run %s: %s\n", nats::printable_text(x.key).c_str(), x.reason.c_str());
}

}  // namespace

int run_list_from(const CommonArgs& a, const RemoteArgs& r) {
  nats::Connection conn(connect_options(r, r.from));
  std::vector<nats::RunInfo> runs;
  std::vector<nats::RefusedRun> refused;
  try {
    runs = nats::list_runs(conn, &refused);
  } catch (const Error& e) {
    // NoBoard counts as an empty listing: runs stays empty and the command still ends with
    // kExitOk. Every other kind goes on to the caller.
    if (e.kind() != ErrorKind::NoBoard) throw;
  }
  // Goes to stderr, so stdout holds nothing but the JSON array when a.json is set.
  report_refused(refused);
  if (a.json) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& x : runs) {
      nlohmann::json j = {{"host", x.host},
                          {"serial", x.serial},
                          {"run", x.run},
                          {"start_utc", acq::iso8601_utc(x.meta.startNs)},
                          {"first_index", x.meta.firstIndex},
                          {"rate_hz", x.meta.rateHz},
                          {"ended", x.ended}};
      // Totals are written for ended runs only; an open run has no "rows" or "lost" key, so
      // readers must look at "ended" first.
      if (x.ended) {
        j["rows"] = x.totals.rows;
        j["lost"] = {{"fifo", x.totals.lost[0]}, {"recorder", x.totals.lost[1]}, {"transport", x.totals.lost[2]}};
      }
      out.push_back(std::move(j));
    }
    std::printf("%s\n", out.dump().c_str());
    return kExitOk;
  }
  if (runs.empty()) {
    std::fprintf(stderr, "no run in the stream %s at %s\n", conn.jet_stream().c_str(), conn.where().c_str());
    return kExitOk;
  }
  std::printf("%-16s %-8s %-32s %-27s %12s  %s\n", "HOST", "SERIAL", "RUN", "START", "RATE", "STATE");
  for (const auto& x : runs) {
    // A rate of 0 or less marks a run without a fixed rate, shown as "triggered"; the JSON output
    // gives the number itself.
    const std::string rate = x.meta.rateHz > 0 ? fixed(x.meta.rateHz, 3) + " Hz" : "triggered";
    const std::string state = x.ended ? "ended, " + std::to_string(x.totals.rows) + " conversions, " +
                                            std::to_string(acq::total_lost(x.totals.lost)) + " lost"
                                      : "open";
    std::printf("%-16s %-8s %-32s %-27s %12s  %s\n", nats::printable_text(x.host).c_str(), x.serial.c_str(), x.run.c_str(),
                acq::iso8601_utc(x.meta.startNs).c_str(), rate.c_str(), state.c_str());
  }
  return kExitOk;
}

int run_record_from(const CommonArgs& a, const RecordArgs& rec, const RemoteArgs& r, StopSignals& signals) {
  std::vector<int> channels;
  // An empty option leaves channels empty. A parse failure is turned into the same BadSetting
  // error as the other checks, all of which come before the connection is opened.
  if (!rec.channels.empty()) {
    try {
      channels = parse_channels(rec.channels);
    } catch (const std::invalid_argument& e) {
      usage(e.what());
    }
  }
  if (rec.all) usage("--all has no meaning with --from; give -d SERIAL");
  if (a.devices.size() > 1) usage("--from records one board at a time; give one -d SERIAL");
  if (rec.output == "-") usage("--from writes files; give -o PATH");
  const Format format = acq::output_format(rec.format, rec.output, {.giveFormat = "give -O hdf5|csv|wav|bin"});
  if (a.raw && format != Format::Csv) usage("--raw applies to CSV output only");
  nats::parse_urls(r.from);

  nats::Connection conn(connect_options(r, r.from));
  std::vector<nats::RefusedRun> refused;
  // Nothing is caught here, so an error that the listing would treat as empty ends this command.
  std::vector<nats::RunInfo> runs = nats::list_runs(conn, &refused);
  const std::string serial = a.devices.empty() ? std::string() : acq::upper_serial(a.devices.front());
  // Without -d the serial is empty and the choice is left to choose_runs. The code below takes
  // chosen.front(), so the result must hold at least one run.
  const std::vector<nats::RunInfo> chosen =
      nats::choose_runs(runs, serial, r.run, conn.jet_stream() + " at " + conn.where(), refused);
  // Refused runs of this board are named, so that none goes unseen.
  std::vector<nats::RefusedRun> mine;
  for (const auto& x : refused)
    if (x.serial == chosen.front().serial) mine.push_back(x);
  report_refused(mine);
  if (format == Format::Wav)
    for (const auto& x : chosen)
      if (x.meta.rateHz <= 0) usage("WAV needs a fixed rate; run " + x.run + " has none");

  // Until here a first signal ends the process at once. From here it only sets requested(), which
  // read_run can poll through stopRequested, so an interrupted run can still reach its summary
  // line.
  signals.arm_clean_stop();
  int status = kExitOk;
  for (const auto& x : chosen) {
    // Several runs need a path each, derived from the run's name, or they would all go to the same
    // output. A single run uses the path exactly as given.
    const std::string path = chosen.size() > 1 ? path_for(rec.output, nats::escape_token(x.run)) : rec.output;
    const std::unique_ptr<acq::Sink> sink = acq::open_sink(format, path, {.overwrite = rec.overwrite, .raw = a.raw});
    nats::ReadOptions o;
    o.channels = channels;
    // Worked out per run, because the same duration spans a different number of samples at another
    // rate.
    o.samples = acq::capture_span(rec.duration, rec.samples, x.meta.rateHz);
    o.stopRequested = [&] { return signals.requested(); };
    const nats::ReadResult res = nats::read_run(conn, x, *sink, o);
    // An abandoned run lowers the status but does not end the loop; the runs after it are still
    // read.
    if (res.abandoned) {
      complain(nats::abandoned_message(x, o.abandonMs));
      status = worse(status, kExitFailure);
    }
    const acq::BoardTotals& t = res.totals;
    if (acq::total_lost(t.lost) > 0 && !rec.allowLoss) status = worse(status, kExitLoss);
    std::vector<std::string> more{"run " + x.run, path};
    if (const std::string note = sink->note(0); !note.empty()) more.push_back(note);
    // Abandoned is tested first, so such a run shows its end reason and not also the note about
    // stopping early.
    if (res.abandoned) more.emplace_back(acq::end_reason_name(t.end));
    else if (!res.ended) more.emplace_back("stopped before the run's end");
    if (res.refused > 0)
      more.push_back(std::to_string(res.refused) + " messages refused (first: " + res.refusal + ")");
    const std::string line = summary_line(x.serial, t.rows, "written", t.lost, more);
    std::fprintf(stderr, "%s\n", line.c_str());
    // Tested after the summary is printed: the interrupted run gets its line, and the runs left
    // over are not opened.
    if (signals.requested()) break;
  }
  return status;
}

#endif

}  // namespace kavrix::cli
