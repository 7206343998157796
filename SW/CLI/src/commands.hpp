// The subcommands, each run after the command line has been parsed.
#pragma once

#include <map>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "kavrix/acq/settings.hpp"
#include "stop_signals.hpp"

namespace kavrix::cli {

struct CommonArgs {
  std::vector<std::string> devices;
  bool json = false;
  bool raw = false;
  std::map<std::string, std::string> settings;  // flag name -> text
  acq::Settings parsed() const;
};

struct RecordArgs {
  bool all = false;
  std::optional<double> duration;
  std::optional<uint64_t> samples;
  bool continuous = false;
  std::string output;
  std::string format;
  std::string channels;
  bool overwrite = false;
  bool progress = false;
  bool quiet = false;
  bool allowLoss = false;
  double ringSeconds = 4.0;
  std::optional<double> latencyMs;  // the readers' latency target; none: the library's default
};

// The readers' latency target that --latency gives (the default without it).
std::chrono::microseconds latency_of(const RecordArgs& r);

int run_list(const CommonArgs& a);
int run_info(const CommonArgs& a);
int run_read(const CommonArgs& a);
int run_config(const CommonArgs& a);
int run_record(const CommonArgs& a, const RecordArgs& r, StopSignals& signals);

// The boards a record or publish names, as upper-cased serials: every board
// present (--all), the only one (neither), or each -d, each once. Throws a
// settings error for a bad combination, a board error when none is present.
std::vector<std::string> choose_serials(const CommonArgs& a, const RecordArgs& r);

// PATH with "_TAG" before its extension: one file per board or run.
std::string path_for(const std::string& path, const std::string& tag);
// V with DECIMALS digits after the point, for the summary lines.
std::string fixed(double v, int decimals);

// Prints "kavrix: <message>" on stderr.
void complain(const std::string& message);

}  // namespace kavrix::cli
