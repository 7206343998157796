// The wire format of a published run, both ways: the metadata the publisher
// stores, and one decoder for everything a reader or the publisher takes
// from the network (run metadata, data, loss and end messages, publish
// acknowledgements). Pure functions, no libnats: a peer is hostile until a
// decoder has said yes, and no caller touches the raw headers or JSON.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavrix/acq/nats_run.hpp"

namespace kavrix::acq::nats {

// A decoded value, or why it was refused. `foreign`: well-formed, but of
// another run on the same subjects (not a refusal; simply not ours).
template <class T>
struct Decoded {
  std::optional<T> value;
  std::string refusal;
  bool foreign = false;
  explicit operator bool() const { return value.has_value(); }
};

// The headers of a data message, as received (empty when missing).
struct DataHeaders {
  std::string_view run, firstIndex, count, channels, voltsPerCode, rateHz, readTimeNs;
};

// A data message made into rows of eight columns (those not published 0).
struct DataPiece {
  uint64_t first = 0, count = 0;
  int64_t hostNs = 0;
  std::vector<int16_t> codes;  // count x 8
};

// One past the last index a run can have reached by `nowNs`
// (CLOCK_REALTIME): 1 % over its rate since its start, plus 2^20 for
// clocks that differ; no bound for a run without a fixed rate.
uint64_t plausible_end(const BoardMeta& meta, int64_t nowNs);

// The metadata the publisher stores for a run, and its decoder: the entry
// under `key` in the bucket. Refused unless every field is what a
// publisher makes (see RunInfo) and the key is the one its run would have.
// `aliveNs` > 0 adds `alive_ns`, the publisher's refresh (RunInfo::aliveNs);
// readers of before ignore it.
nlohmann::json meta_json(const BoardMeta& m, const std::string& host, const std::string& run, int64_t aliveNs = 0);
std::string meta_key(const std::string& host, const std::string& serial, const std::string& run);
Decoded<RunInfo> decode_run(std::string_view key, std::string_view value, int64_t nowNs);

// A data message of `run`: the count is the body's length over the row
// size, compared with the header's (never multiplied from it); channels,
// volts per code and rate must equal the run's; the rows lie within the
// run's plausible extent.
Decoded<DataPiece> decode_data(const DataHeaders& h, std::string_view body, const RunInfo& run, int64_t nowNs);
// A loss record of `run` (JSON: run, first, count, cause).
Decoded<Loss> decode_loss(std::string_view body, const RunInfo& run, int64_t nowNs);
// An end record of `run` (JSON: run, end_index, ...): one past its last index.
Decoded<uint64_t> decode_end(std::string_view body, const RunInfo& run, int64_t nowNs);
// A JetStream publish acknowledgement naming `stream`: its sequence (> 0).
// An error answer, another stream or anything else is refused.
Decoded<uint64_t> decode_ack(std::string_view body, std::string_view stream);

}  // namespace kavrix::acq::nats
