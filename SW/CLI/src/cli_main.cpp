// Command-line parsing: CLI11 subcommands; every parse error exits 2.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "commands.hpp"
#include "exit_status.hpp"
#include "kavrix/acq/error.hpp"
#include "kavrix/acq/hotplug.hpp"
#include "kavrix/acq/board_source.hpp"
#include "length_args.hpp"
#include "remote_args.hpp"

namespace kavrix::cli {

namespace {

// The statuses repeat the constants in exit_status.hpp as text, so a change there has to be made
// here by hand.
constexpr const char* kDescription =
    "Configure, read and record the 8-channel 16-bit USB acquisition boards.\n"
    "Exit status: 0 done, nothing lost; 3 a conversion was lost (0 with --allow-loss);\n"
    "1 a failure (no board, busy, file exists, cannot write, the board left); 2 bad usage;\n"
    "130 a second Ctrl-C, SIGTERM or SIGHUP during a recording.";

void add_device(CLI::App* sub, CommonArgs& a) {
  sub->add_option("-d,--device", a.devices, "board serial (default: the only board present)");
}

// Adds one option per entry of acq::kSettingFields. Each option writes to its own string in
// a.settings, and CLI11 keeps a reference to it until parsing. That holds because std::map nodes
// do not move when later entries are added, and because a outlives the parse.
void add_settings(CLI::App* sub, CommonArgs& a) {
  for (const auto& f : acq::kSettingFields) {
    const std::string name(f.name);
    auto* opt = sub->add_option("--" + name, a.settings[name], std::string(f.help));
    opt->type_name(std::string(f.values));
    // A CLI11 validator accepts with an empty string and refuses with a message. Turning the
    // exception into its text makes a bad setting a parse error, so it ends with the usage status
    // before any command runs.
    opt->check(CLI::Validator(
        [name](std::string& value) -> std::string {
          try {
            acq::check_setting(name, value);
            return {};
          } catch (const std::exception& e) {
            return e.what();
          }
        },
        "", name));
    opt->group("Settings");
  }
}

// --latency MS: how long a conversion may wait in the board's FIFO before
// the reader takes it.
CLI::Option* add_latency(CLI::App* sub, RecordArgs& r) {
  // The bounds are converted to fractional milliseconds, so a limit that is not a whole number of
  // milliseconds is not cut off.
  const double lo = std::chrono::duration<double, std::milli>(acq::kMinLatency).count();
  const double hi = std::chrono::duration<double, std::milli>(acq::kMaxLatency).count();
  return sub
      ->add_option("--latency", r.latencyMs,
                   "milliseconds a conversion may wait in the board's FIFO before it is read (default " +
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(acq::kDefaultLatency).count()) +
                       ")")
      ->check(CLI::Range(lo, hi))
      ->type_name("MS");
}

}  // namespace

// The latency a reader is given, from --latency.
std::chrono::microseconds latency_of(const RecordArgs& r) {
  // Without --latency the library's default applies. Otherwise milliseconds become whole
  // microseconds, so 1.5 gives 1500; rounding keeps a product that lands just below a whole number
  // from losing a microsecond.
  if (!r.latencyMs) return acq::kDefaultLatency;
  return std::chrono::microseconds(static_cast<int64_t>(std::llround(*r.latencyMs * 1000.0)));
}

acq::Settings CommonArgs::parsed() const {
  acq::Settings s;
  // Flags that were not given are present with an empty text and are skipped, so they stay unset
  // in the result.
  for (const auto& [name, text] : settings)
    if (!text.empty()) s.set(name, text);
  return s;
}

void complain(const std::string& message) { std::fprintf(stderr, "kavrix: %s\n", message.c_str()); }

// Binds the options of the subcommands to a few shared structs, parses once, then runs the chosen
// command. Parse errors are handled on their own; exceptions from the commands become a message on
// stderr and an exit status.
int main(int argc, char** argv) {
  // Static storage keeps the signal object alive until the process exits, beyond the commands that
  // borrow it by reference.
  static StopSignals signals;
  CLI::App app(kDescription, "kavrix");
  app.require_subcommand(1);
  // Lets an option the subcommand does not know go up to the app, so "kavrix list --trace" works
  // as well as "kavrix --trace list". Subcommands inherit this when they are added, so it has to
  // come before them.
  app.fallthrough();
  bool trace = false;
  app.add_flag("--trace", trace, "write the library's per-call trace (KavrixIO.log, or $KAVRIX_LOG)");

  // CLI11 stores references to these fields, so they must outlive the parse. Several subcommands
  // can share them because exactly one subcommand is accepted per run.
  CommonArgs common;
  RecordArgs rec;
  RemoteArgs remote;

  auto* list = app.add_subcommand("list", "list the boards: index, serial, state; never opens a board");
  list->add_flag("--json", common.json, "print JSON: [{\"index\",\"serial\",\"state\"}]");
#ifdef KAVRIX_HAVE_NATS
  list->add_option("--from", remote.from, "the runs in a JetStream stream instead: nats://HOST:PORT[,URL...]");
  add_connection_options(list, remote);
#endif

  auto* info = app.add_subcommand("info", "versions, serial, state and configuration of a board");
  add_device(info, common);
  info->add_flag("--json", common.json, "print JSON");

  auto* read = app.add_subcommand("read", "one conversion: the eight inputs in volts (or codes)");
  add_device(read, common);
  read->add_flag("--raw", common.raw, "codes instead of volts");
  read->add_flag("--json", common.json, "print JSON: {\"serial\",\"index\",\"volts\"|\"codes\"}");

  auto* config = app.add_subcommand("config", "show, or set and show, a board's configuration");
  add_device(config, common);
  add_settings(config, common);
  config->add_flag("--json", common.json, "print JSON");

  auto* record = app.add_subcommand("record", "record boards to HDF5, CSV, WAV or raw int16");
  record->add_option("-d,--device", common.devices, "board serial; repeat for several boards");
  auto* all = record->add_flag("--all", rec.all, "every board present");
  add_settings(record, common);
  auto* length = record->add_option_group("length", "how long to record (one of these)");
  length->add_option("--duration", rec.duration, "seconds; N = round(S x actual rate), wall time in io mode")
      ->check(duration_check());
  length->add_option("--samples", rec.samples, "N conversion indexes from the first (rows + lost = N)")
      ->check(samples_check());
  length->add_flag("--continuous", rec.continuous, "until Ctrl-C, SIGTERM or SIGHUP");
  length->require_option(0, 1);  // one of them; none with --from records to the run's end
  record->add_option("-o,--output", rec.output, "file, or - for standard output")->required();
  // Left empty when not given; run_record then passes both the format and the output name to
  // acq::output_format to settle it.
  record->add_option("-O,--format", rec.format, "hdf5|csv|wav|bin (default: from the extension; bin on stdout)")
      ->check(CLI::IsMember({"hdf5", "csv", "wav", "bin"}));
  record->add_option("--channels", rec.channels, "columns to store, in this order, e.g. 1-4,7 (default 1-8)");
  record->add_flag("--overwrite", rec.overwrite, "replace an existing file");
  auto* progress = record->add_flag("--progress", rec.progress, "status line on stderr even when it is not a terminal");
  record->add_flag("--quiet", rec.quiet, "no status line")->excludes(progress);
  record->add_flag("--allow-loss", rec.allowLoss, "exit 0 even when conversions were lost");
  record->add_option("--ring-seconds", rec.ringSeconds, "seconds of conversions buffered for a slow writer (default 4)")
      ->check(CLI::Range(0.001, 3600.0));
  record->add_flag("--raw", common.raw, "CSV: codes instead of volts");
  // The returned option is kept so that --from can exclude it in builds with NATS.
  auto* latency = add_latency(record, rec);
  (void)all;
#ifdef KAVRIX_HAVE_NATS
  record->add_option("--from", remote.from, "record a board's run from a JetStream stream: nats://HOST:PORT[,URL...]")
      ->excludes(latency);  // a run read from a stream has no FIFO to wait on
  record->add_option("--run", remote.run, "with --from: the run's id, or all (one file each); default the newest");
  add_connection_options(record, remote);

  // publish has its own length, progress and loss fields. Its buffer length goes to
  // remote.ringSeconds instead, as its default differs from the one for record.
  RecordArgs pub;
  auto* publish = app.add_subcommand("publish", "stream boards into a NATS JetStream stream, one run each");
  publish->add_option("-d,--device", common.devices, "board serial; repeat for several boards");
  publish->add_flag("--all", pub.all, "every board present");
  add_settings(publish, common);
  publish->add_option("--to", remote.to, "nats://HOST:PORT or tls://HOST:PORT, comma-separated for a cluster")->required();
  publish->add_option("--host-id", remote.hostId, "this host's name in the subjects (default the short host name)");
  publish->add_option("--channels", remote.channels, "columns to publish, e.g. 1-4,7 (default 1-8)");
  auto* plength = publish->add_option_group("length", "how long to publish (one of these)");
  plength->add_option("--duration", pub.duration, "seconds")->check(duration_check());
  plength->add_option("--samples", pub.samples, "N conversion indexes from the first")->check(samples_check());
  plength->add_flag("--continuous", pub.continuous, "until Ctrl-C, SIGTERM or SIGHUP");
  // Exactly one length is required here, so publish needs no later check like the one for record.
  plength->require_option(1);
  publish->add_option("--ring-seconds", remote.ringSeconds,
                      "seconds of unacknowledged conversions kept while the cluster is out of reach (default 30)")
      ->check(CLI::Range(0.1, 3600.0));
  publish->add_option("--replicas", remote.replicas, "a new stream's replicas (default 1)")->check(CLI::Range(1, 5));
  publish->add_option("--storage", remote.storage, "a new stream's storage: file|memory (default file)")
      ->check(CLI::IsMember({"file", "memory"}));
  // Size and age stay text here; run_publish parses the units and refuses a bad value as a usage
  // error.
  publish->add_option("--max-bytes", remote.maxBytes, "a new stream's size limit, e.g. 512M (default 1G)");
  publish->add_option("--max-age", remote.maxAge, "a new stream's age limit, e.g. 30m (default 24h)");
  auto* pprogress = publish->add_flag("--progress", pub.progress, "status line on stderr even when it is not a terminal");
  publish->add_flag("--quiet", pub.quiet, "no status line")->excludes(pprogress);
  publish->add_flag("--allow-loss", pub.allowLoss, "exit 0 even when conversions were lost");
  add_latency(publish, pub);
  add_connection_options(publish, remote);
#endif

  // The help exceptions derive from CLI::ParseError, so they must be caught first; otherwise
  // --help would be reported as a usage error. app.exit prints the help and returns the status for
  // it.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // The fixed status replaces CLI11's own error codes, which differ by the kind of parse error.
    std::fprintf(stderr, "kavrix: %s\nRun with --help for more information.\n", e.what());
    return kExitUsage;
  }

  // Tracing is set after parsing, when the flag is known, and before a command can open a board.
  acq::set_trace(trace);
  try {
#ifdef KAVRIX_HAVE_NATS
    // An App converts to true when its subcommand was parsed. The stream variants are tried before
    // the local ones, and before the length check below, because a run read from a stream may be
    // recorded to its end without a length.
    if (*list && !remote.from.empty()) return run_list_from(common, remote);
    if (*record && !remote.from.empty()) return run_record_from(common, rec, remote, signals);
    if (*publish) return run_publish(common, pub, remote, signals);
#endif
    // The option group permits no length for the sake of --from, so a recording from local boards
    // has to be checked here.
    if (*record && !rec.duration && !rec.samples && !rec.continuous) {
      std::fprintf(stderr, "kavrix: record: give one of --duration, --samples, --continuous\nRun with --help for more information.\n");
      return kExitUsage;
    }
    if (*list) return run_list(common);
    if (*info) return run_info(common);
    if (*read) return run_read(common);
    if (*config) return run_config(common);
    if (*record) return run_record(common, rec, signals);
  } catch (const acq::Error& e) {
    complain(e.what());
    // A command can still find a usage error after parsing, such as two -d for read. Those carry
    // BadSetting and exit 2, while the other kinds, such as a missing board, exit 1.
    return e.kind() == acq::ErrorKind::BadSetting ? kExitUsage : kExitFailure;
  } catch (const std::exception& e) {
    complain(e.what());
    return kExitFailure;
  }
  // One subcommand is required, so a branch above normally returns first; this covers the case
  // where none matches.
  return kExitUsage;
}

}  // namespace kavrix::cli

// C linkage keeps the plain symbol name that the launcher gives as its entry, and default
// visibility exports it even if the module is built with hidden symbols.
extern "C" __attribute__((visibility("default"))) int kavrix_cli_main(int argc, char** argv) {
  return kavrix::cli::main(argc, argv);
}
