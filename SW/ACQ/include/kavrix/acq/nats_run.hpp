// One published run as the metadata bucket describes it, and the names
// built from it. Everything here is pure: no network, no libnats, so the
// decoders that fill a RunInfo build and fuzz without the client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kavrix/acq/sink.hpp"

namespace kavrix::acq::nats {

// One run as the bucket describes it. A RunInfo the reading side hands out
// has passed the metadata decoder: `run` is 32 lower-case hex digits,
// `serial` 1 to 8 printable ASCII characters, `host` 1 to 255 bytes of
// UTF-8 without control characters, the channels unique within AN1..AN8,
// the rate finite within 0..the board's maximum.
struct RunInfo {
  std::string host, serial, run;
  BoardMeta meta;              // meta.channels: the published columns
  bool ended = false;          // the end record's totals are in
  BoardTotals totals;          // from the end record when ended
  uint64_t endIndex = 0;       // one past the last index, when ended
  // The publisher's clock (CLOCK_REALTIME ns) at its latest refresh of the
  // metadata; 0 from a publisher that does not refresh. Only a change of it
  // means anything to a reader: the hosts' clocks may differ.
  int64_t aliveNs = 0;
};

// A bucket entry the decoder refused: its key's parts (unescaped, not
// validated: print them with printable_text) and why.
struct RefusedRun {
  std::string key, host, serial, run;
  std::string reason;
};

// A subject token: characters outside [A-Za-z0-9_-] written as ~XX (hex).
std::string escape_token(std::string_view text);
std::string unescape_token(std::string_view token);
// The same for a key of the metadata bucket, whose keys may not hold '~':
// =XX instead.
std::string escape_key(std::string_view text);
std::string unescape_key(std::string_view key);

// Text from the network made safe for a terminal or a log line: control
// characters (C0, DEL, C1) and bytes that are not UTF-8 written as \xHH.
std::string printable_text(std::string_view text);

}  // namespace kavrix::acq::nats
