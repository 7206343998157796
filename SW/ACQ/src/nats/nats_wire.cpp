// The wire format: names, the metadata's JSON, and the decoders. Every
// number is parsed strictly (the whole text, no sign, no spaces, no
// locale), every count is bounded before it is used in arithmetic, and
// sizes come from what arrived, never multiplied from a claim.
#include "nats_wire.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "kavrix/acq/settings.hpp"
#include "kavrix/acq/utf8_text.hpp"

namespace kavrix::acq::nats {

namespace {

using json = nlohmann::json;

constexpr const char* kHex = "0123456789ABCDEF";
// Indexes and counts beyond this are refused outright, so that sums of two
// never wrap.
constexpr uint64_t kIndexMax = uint64_t{1} << 62;
constexpr std::size_t kHostMax = 255, kSerialMax = 8, kVersionMax = 255;
constexpr int kMaxOversampling = 64;

bool hexdigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Only for characters that hexdigit accepts. `| 0x20` folds upper case to lower: 'B' becomes 'b',
// hence 11.
int hexvalue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// The mark is not among the characters kept, so it is escaped as well and unescape can restore the
// text exactly. With '~', "a.b" becomes "a~2Eb"; no dot survives, which leaves the dot free as a
// separator.
std::string escape(std::string_view text, char mark) {
  std::string out;
  // Unsigned, because a byte from 0x80 up could otherwise be negative and index kHex out of range.
  for (unsigned char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += mark;
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Cannot fail: a mark without two hex digits after it is copied as it stands. Digits of either
// case are taken, though escape writes upper case.
std::string unescape(std::string_view t, char mark) {
  std::string out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == mark && i + 2 < t.size() && hexdigit(t[i + 1]) && hexdigit(t[i + 2])) {
      out += static_cast<char>(hexvalue(t[i + 1]) * 16 + hexvalue(t[i + 2]));
      i += 2;
    } else {
      out += t[i];
    }
  }
  return out;
}

// UTF-8 without control characters, 1 to `max` bytes.
bool plain_text(std::string_view s, std::size_t max, bool allowEmpty = false) {
  if ((s.empty() && !allowEmpty) || s.size() > max) return false;
  // A length of 0 means that no valid sequence starts here; testing it first also keeps the loop
  // from standing still.
  for (std::size_t p = 0; p < s.size();) {
    bool control = false;
    const std::size_t n = utf8_sequence(s, p, control);
    if (n == 0 || control) return false;
    p += n;
  }
  return true;
}

// Upper case is refused, so one id has one spelling and runs can be compared as plain strings.
bool valid_run_id(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool valid_serial(std::string_view s) {
  return !s.empty() && s.size() <= kSerialMax && std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// from_chars takes no leading space or plus, and a minus only for a signed T; overflow comes back
// in `ec`. Comparing `end` refuses trailing text, but `out` may already be written then, so
// callers must not use it after false.
template <class T>
bool parse_int(std::string_view s, T& out) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool parse_double(std::string_view s, double& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
  // from_chars also reads "inf" and "nan", hence the test for a finite value.
  return ec == std::errc() && end == s.data() + s.size() && std::isfinite(out);
}

// "1,2,5" (1-based) into 0-based columns: each within AN1..AN8, unique.
bool parse_channel_list(std::string_view s, std::vector<int>& out) {
  out.clear();
  while (!s.empty()) {
    const auto comma = s.find(',');
    int ch = 0;
    // With no comma left, substr takes the whole rest, which is the last number.
    if (!parse_int(s.substr(0, comma), ch) || ch < 1 || ch > kChannels) return false;
    if (std::find(out.begin(), out.end(), ch - 1) != out.end()) return false;
    out.push_back(ch - 1);
    if (comma == std::string_view::npos) return true;
    s.remove_prefix(comma + 1);
    // A comma with nothing after it is refused here; a list that is empty from the start skips the
    // loop and is refused at the end.
    if (s.empty()) return false;
  }
  return false;
}

// Does not throw on malformed text: the result is then a discarded value, which is no object, so
// each decoder's is_object test has to come before any field is read.
json parse_json(std::string_view text) { return json::parse(text.begin(), text.end(), nullptr, false); }

// Typed fields of a JSON object; false when missing or of another type.
const json* field(const json& j, const char* key) {
  const auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}
// Numbers written with a fraction or exponent, such as 1.0, are not integers to the JSON library
// and are refused, as are negative ones.
bool get(const json& j, const char* key, uint64_t& out) {
  const json* f = field(j, key);
  if (!f || !f->is_number_integer()) return false;
  if (f->is_number_unsigned()) return out = f->get<uint64_t>(), true;
  const int64_t v = f->get<int64_t>();
  return v >= 0 && (out = static_cast<uint64_t>(v), true);
}
bool get(const json& j, const char* key, int64_t& out) {
  const json* f = field(j, key);
  if (!f || !f->is_number_integer()) return false;
  // Without this test a value above the int64 maximum would wrap to a negative one in the
  // conversion.
  if (f->is_number_unsigned() && f->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return false;
  return out = f->get<int64_t>(), true;
}
bool get(const json& j, const char* key, double& out) {
  const json* f = field(j, key);
  // Whole numbers are accepted too, so a rate may be written 200000 or 200000.0. `out` is written
  // before the finite test.
  return f && f->is_number() && std::isfinite(out = f->get<double>());
}
bool get(const json& j, const char* key, std::string& out) {
  const json* f = field(j, key);
  return f && f->is_string() && (out = f->get<std::string>(), true);
}

// Searches cause_name's own results, so that reading follows the names used there without a second
// table.
std::optional<LossCause> cause_from(std::string_view s) {
  for (int i = 0; i < kLossCauses; ++i)
    if (cause_name(static_cast<LossCause>(i)) == s) return static_cast<LossCause>(i);
  return std::nullopt;
}

// A decoder ends in one of three ways: a value, a refusal with its reason, or `foreign` for a
// message that validly names another run and is therefore no error.
template <class T>
Decoded<T> refuse(std::string reason) {
  Decoded<T> d;
  d.refusal = std::move(reason);
  return d;
}
template <class T>
Decoded<T> foreign() {
  Decoded<T> d;
  d.foreign = true;
  return d;
}

// Why indexes [first, first + count) cannot belong to `run`, or empty.
std::string outside_run(uint64_t first, uint64_t count, const RunInfo& run, int64_t nowNs) {
  // Both bounds come before the sum below: two values of at most 2^62 add up to at most 2^63,
  // which fits.
  if (first > kIndexMax || count > kIndexMax) return "an index beyond 2^62";
  if (first < run.meta.firstIndex) return "indexes before the run's first (" + std::to_string(run.meta.firstIndex) + ")";
  const uint64_t limit = plausible_end(run.meta, nowNs);
  if (first + count > limit)
    return "indexes up to " + std::to_string(first + count) + " where the run can have reached " + std::to_string(limit);
  return {};
}

// The run id of a loss or end record: refused, foreign or ours.
template <class T>
std::optional<Decoded<T>> not_ours(const json& j, const RunInfo& run) {
  // nullopt means the record is ours and decoding goes on. A missing or malformed id is refused
  // rather than called foreign, since it names no run at all.
  if (!j.is_object()) return refuse<T>("not a JSON object");
  std::string id;
  if (!get(j, "run", id) || !valid_run_id(id)) return refuse<T>("no valid run id");
  if (id != run.run) return foreign<T>();
  return std::nullopt;
}

}  // namespace

std::string escape_token(std::string_view text) { return escape(text, '~'); }
std::string unescape_token(std::string_view token) { return unescape(token, '~'); }
std::string escape_key(std::string_view text) { return escape(text, '='); }
std::string unescape_key(std::string_view key) { return unescape(key, '='); }

// Makes text from outside fit for a message: valid UTF-8 is kept, while control characters and
// malformed bytes are written as hex, a newline as \x0A. A backslash in the text is not escaped,
// so the result cannot be turned back.
std::string printable_text(std::string_view text) {
  std::string out;
  for (std::size_t p = 0; p < text.size();) {
    bool control = false;
    const std::size_t n = utf8_sequence(text, p, control);
    if (n == 0 || control) {
      // One byte at a time: a C1 control is two bytes, both written.
      const std::size_t bad = n == 0 ? 1 : n;
      for (std::size_t i = 0; i < bad; ++i) {
        const auto c = static_cast<unsigned char>(text[p + i]);
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
      p += bad;
    } else {
      out.append(text.substr(p, n));
      p += n;
    }
  }
  return out;
}

// The highest end index a run can plausibly have by `nowNs`, which outside_run uses to refuse
// absurd claims. Without a positive rate there is nothing to reckon from, so no limit applies; the
// negated comparison also catches NaN.
uint64_t plausible_end(const BoardMeta& meta, int64_t nowNs) {
  if (!(meta.rateHz > 0)) return std::numeric_limits<uint64_t>::max();
  // The difference taken in unsigned arithmetic: any two int64 apart fit.
  const double elapsedS =
      nowNs > meta.startNs ? static_cast<double>(static_cast<uint64_t>(nowNs) - static_cast<uint64_t>(meta.startNs)) / 1e9 : 0.0;
  // The margin is 1 % and 2^20 indexes, to allow for clocks and rates that differ a little: 200000
  // Hz after 10 s gives 2020000 + 1048576 = 3068576. The cap at 2^62 keeps the conversion to
  // uint64_t below in range.
  const double span = std::min(meta.rateHz * elapsedS * 1.01 + static_cast<double>(uint64_t{1} << 20), 0x1p62);
  // Both terms are at most 2^62, so the sum cannot wrap even if firstIndex was not checked before.
  return std::min(meta.firstIndex, kIndexMax) + static_cast<uint64_t>(span);
}

// The two escaped parts hold no dots, so the dots here separate the three parts without doubt. The
// run id goes in unescaped, as a valid one is only hex digits.
std::string meta_key(const std::string& host, const std::string& serial, const std::string& run) {
  return escape_key(host) + "." + escape_key(serial) + "." + run;
}

// Writes the fields that decode_run reads, apart from the end record; a name or unit changed here
// must change there too. Channels are 0-based here, unlike the 1-based Kavrix-Channels header.
nlohmann::json meta_json(const BoardMeta& m, const std::string& host, const std::string& run, int64_t aliveNs) {
  std::string config;
  static const char* hex = "0123456789abcdef";
  for (uint8_t b : m.config) {
    config += hex[b >> 4];
    config += hex[b & 15];
  }
  json j = {{"host", host},
            {"serial", m.serial},
            {"run", run},
            {"first_index", m.firstIndex},
            {"rate_hz", m.rateHz},
            {"volts_per_code", m.voltsPerCode},
            {"range_v", m.rangeV},
            {"oversampling", m.oversampling},
            {"channels", m.channels},
            {"start_ns", m.startNs},
            {"library_version", m.libraryVersion},
            {"driver_version", m.driverVersion},
            {"firmware_version", m.firmwareVersion},
            {"config", config}};
  // Left out when not positive, because decode_run refuses an alive_ns that is present but not
  // above 0.
  if (aliveNs > 0) j["alive_ns"] = aliveNs;
  return j;
}

// Checks the fields one by one and hands out the RunInfo only when all have passed, so a refused
// entry yields no half-filled run. `nowNs` serves only to judge the end record.
Decoded<RunInfo> decode_run(std::string_view key, std::string_view value, int64_t nowNs) {
  const json j = parse_json(value);
  if (!j.is_object()) return refuse<RunInfo>("not a JSON object");
  RunInfo r;
  BoardMeta& m = r.meta;
  if (!get(j, "run", r.run) || !valid_run_id(r.run)) return refuse<RunInfo>("the run id is not 32 lower-case hex digits");
  if (!get(j, "serial", r.serial) || !valid_serial(r.serial))
    return refuse<RunInfo>("the serial is not 1 to 8 printable ASCII characters");
  if (!get(j, "host", r.host) || !plain_text(r.host, kHostMax))
    return refuse<RunInfo>("the host is not 1 to 255 bytes of text without control characters");
  // Rebuilds the key from the checked fields and compares it whole, so an entry stored under
  // another run's key is refused.
  if (key != meta_key(r.host, r.serial, r.run)) return refuse<RunInfo>("the key does not name the run it holds");
  m.serial = r.serial;
  if (!get(j, "first_index", m.firstIndex) || m.firstIndex > kIndexMax) return refuse<RunInfo>("no valid first_index");
  if (!get(j, "start_ns", m.startNs)) return refuse<RunInfo>("no valid start_ns");
  // A rate of 0 is accepted; plausible_end then sets no limit for this run.
  if (!get(j, "rate_hz", m.rateHz) || m.rateHz < 0 || m.rateHz > kMaxRateHz)
    return refuse<RunInfo>("rate_hz is not a number from 0 to the board's maximum");
  if (!get(j, "volts_per_code", m.voltsPerCode) || !(m.voltsPerCode > 0) || m.voltsPerCode > 1)
    return refuse<RunInfo>("volts_per_code is not a number above 0 and at most 1");
  // From here on some fields are optional: a missing one keeps BoardMeta's default, but one that
  // is present and wrong refuses the entry.
  if (field(j, "range_v") && (!get(j, "range_v", m.rangeV) || m.rangeV < 0))
    return refuse<RunInfo>("range_v is not a number of at least 0");
  if (field(j, "oversampling")) {
    // Read as 64 bits and narrowed only after the range check, so a huge value cannot shrink into
    // the allowed range.
    int64_t os = 0;
    if (!get(j, "oversampling", os) || os < 1 || os > kMaxOversampling)
      return refuse<RunInfo>("oversampling is not 1 to 64");
    m.oversampling = static_cast<int>(os);
  }
  const json* ch = field(j, "channels");
  if (!ch || !ch->is_array() || ch->empty() || ch->size() > static_cast<std::size_t>(kChannels))
    return refuse<RunInfo>("channels is not a list of 1 to 8 columns");
  for (const auto& c : *ch) {
    // An unsigned value above the int64 maximum turns negative in the conversion, so the test
    // below 0 refuses it too.
    if (!c.is_number_integer() || c.get<int64_t>() < 0 || c.get<int64_t>() >= kChannels)
      return refuse<RunInfo>("channels names a column outside AN1..AN8");
    const int col = static_cast<int>(c.get<int64_t>());
    if (std::find(m.channels.begin(), m.channels.end(), col) != m.channels.end())
      return refuse<RunInfo>("channels names a column twice");
    m.channels.push_back(col);
  }
  for (auto [name, out] : {std::pair{"library_version", &m.libraryVersion}, std::pair{"driver_version", &m.driverVersion},
                           std::pair{"firmware_version", &m.firmwareVersion}})
    if (field(j, name) && (!get(j, name, *out) || !plain_text(*out, kVersionMax, true)))
      return refuse<RunInfo>(std::string(name) + " is not text of at most 255 bytes without control characters");
  if (field(j, "config")) {
    std::string config;
    // The length is checked against the array before the loop writes to it. A shorter text fills
    // the first bytes only: "0a1B" sets 0x0A and 0x1B and leaves the rest.
    if (!get(j, "config", config) || config.size() % 2 != 0 || config.size() > 2 * m.config.size() ||
        !std::all_of(config.begin(), config.end(), hexdigit))
      return refuse<RunInfo>("config is not hex digits of at most 20 bytes");
    for (std::size_t i = 0; i < config.size(); i += 2)
      m.config[i / 2] = static_cast<uint8_t>(hexvalue(config[i]) * 16 + hexvalue(config[i + 1]));
  }
  if (field(j, "alive_ns") && (!get(j, "alive_ns", r.aliveNs) || r.aliveNs <= 0))
    return refuse<RunInfo>("alive_ns is not a time above 0");
  if (const json* e = field(j, "end")) {
    if (!e->is_object() || !get(*e, "end_index", r.endIndex)) return refuse<RunInfo>("the end record has no end_index");
    // Must come before the subtractions below, which would wrap for an end before the first index.
    // An end equal to the first index is an empty run and passes.
    if (r.endIndex < m.firstIndex) return refuse<RunInfo>("the run ends before its first index");
    if (const std::string why = outside_run(m.firstIndex, r.endIndex - m.firstIndex, r, nowNs); !why.empty())
      return refuse<RunInfo>("the end record claims " + why);
    const uint64_t extent = r.endIndex - m.firstIndex;
    // `lost` is indexed by LossCause as a number, so these names must keep to the order of that
    // enum.
    const std::pair<const char*, uint64_t*> totals[] = {{"rows", &r.totals.rows},
                                                         {"lost_fifo", &r.totals.lost[0]},
                                                         {"lost_recorder", &r.totals.lost[1]},
                                                         {"lost_transport", &r.totals.lost[2]}};
    for (auto [name, out] : totals)
      if (!get(*e, name, *out) || *out > extent)
        return refuse<RunInfo>(std::string("the end record's ") + name + " is not a count within the run");
    r.ended = true;
  }
  Decoded<RunInfo> d;
  d.value = std::move(r);
  return d;
}

// Checks the headers against the run's metadata before the body is touched, then spreads the
// published columns over rows of kChannels codes, the layout that Replay's pieces have.
Decoded<DataPiece> decode_data(const DataHeaders& h, std::string_view body, const RunInfo& run, int64_t nowNs) {
  if (h.run != run.run) return valid_run_id(h.run) ? foreign<DataPiece>() : refuse<DataPiece>("no valid Kavrix-Run");
  const BoardMeta& m = run.meta;
  std::vector<int> cols;
  if (!parse_channel_list(h.channels, cols)) return refuse<DataPiece>("no valid Kavrix-Channels");
  // The order counts as well: the body's columns are laid out in the order of this list, so "2,1"
  // does not match a run of "1,2".
  if (cols != m.channels) return refuse<DataPiece>("Kavrix-Channels differs from the run's channels");
  double vpc = 0, rate = 0;
  // The comparison is exact, so the header must carry enough digits to read back as the very same
  // double.
  if (!parse_double(h.voltsPerCode, vpc) || vpc != m.voltsPerCode)
    return refuse<DataPiece>("Kavrix-Volts-Per-Code differs from the run's");
  if (!parse_double(h.rateHz, rate) || rate != m.rateHz) return refuse<DataPiece>("Kavrix-Rate-Hz differs from the run's");
  DataPiece p;
  uint64_t claimed = 0;
  if (!parse_int(h.firstIndex, p.first)) return refuse<DataPiece>("no valid Kavrix-First-Index");
  if (!parse_int(h.count, claimed)) return refuse<DataPiece>("no valid Kavrix-Count");
  // The read time is optional; without it hostNs keeps its default.
  if (!h.readTimeNs.empty() && !parse_int(h.readTimeNs, p.hostNs)) return refuse<DataPiece>("no valid Kavrix-Read-Time-Ns");
  // At least 2, since parse_channel_list refuses an empty list; the remainder below cannot divide
  // by zero.
  const std::size_t rowBytes = cols.size() * sizeof(int16_t);
  if (body.empty() || body.size() % rowBytes != 0)
    return refuse<DataPiece>("a body of " + std::to_string(body.size()) + " bytes is not whole rows of " +
                             std::to_string(cols.size()) + " columns");
  // The count is taken from the body and the header only has to agree: with 3 columns a row is 6
  // bytes, so 600 bytes are 100 rows.
  p.count = body.size() / rowBytes;
  if (claimed != p.count)
    return refuse<DataPiece>("Kavrix-Count " + std::to_string(claimed) + " where the body holds " +
                             std::to_string(p.count) + " rows");
  if (const std::string why = outside_run(p.first, p.count, run, nowNs); !why.empty()) return refuse<DataPiece>(why);
  // Columns that were not published stay 0. The size follows from the body received, at most eight
  // times its length, when a single column was published.
  p.codes.assign(p.count * kChannels, 0);
  const auto* in = reinterpret_cast<const unsigned char*>(body.data());
  // Codes arrive low byte first and are put together by value, whatever the host's byte order:
  // 0x34 0x12 gives 0x1234, and 0xFF 0xFF gives -1. With columns 0 and 2 published, the second
  // code of row 1 lands at 1 * 8 + 2 = 10.
  for (uint64_t r = 0; r < p.count; ++r)
    for (std::size_t k = 0; k < cols.size(); ++k, in += 2)
      p.codes[r * kChannels + static_cast<std::size_t>(cols[k])] = static_cast<int16_t>(static_cast<uint16_t>(in[0] | in[1] << 8));
  Decoded<DataPiece> d;
  d.value = std::move(p);
  return d;
}

Decoded<Loss> decode_loss(std::string_view body, const RunInfo& run, int64_t nowNs) {
  const json j = parse_json(body);
  if (auto d = not_ours<Loss>(j, run)) return std::move(*d);
  Loss l{};
  std::string cause;
  // A count of 0 is refused, since such a record would cover no index.
  if (!get(j, "first", l.first) || !get(j, "count", l.count) || l.count == 0)
    return refuse<Loss>("a loss record without a valid first and count");
  if (!get(j, "cause", cause) || !cause_from(cause)) return refuse<Loss>("a loss record without a known cause");
  l.cause = *cause_from(cause);
  // Only after the run id and the fields are known good; this also bounds first + count for
  // whoever adds them up later.
  if (const std::string why = outside_run(l.first, l.count, run, nowNs); !why.empty())
    return refuse<Loss>("a loss record of " + why);
  Decoded<Loss> d;
  d.value = l;
  return d;
}

// The value is the index just past the run's last one, so an end equal to the first index is valid
// and means a run without rows.
Decoded<uint64_t> decode_end(std::string_view body, const RunInfo& run, int64_t nowNs) {
  const json j = parse_json(body);
  if (auto d = not_ours<uint64_t>(j, run)) return std::move(*d);
  uint64_t end = 0;
  if (!get(j, "end_index", end)) return refuse<uint64_t>("an end record without a valid end_index");
  // Tested before the subtraction below, which would otherwise wrap to a huge count and give a
  // misleading reason.
  if (end < run.meta.firstIndex) return refuse<uint64_t>("an end record before the run's first index");
  if (const std::string why = outside_run(run.meta.firstIndex, end - run.meta.firstIndex, run, nowNs); !why.empty())
    return refuse<uint64_t>("an end record of " + why);
  Decoded<uint64_t> d;
  d.value = end;
  return d;
}

// Yields the sequence number the stream gave the message. An `error` field refuses the reply
// whatever else it holds, and the stream's name must match, so that a reply from another stream
// does not count as stored.
Decoded<uint64_t> decode_ack(std::string_view body, std::string_view stream) {
  const json j = parse_json(body);
  if (!j.is_object()) return refuse<uint64_t>("not a JSON object");
  if (field(j, "error")) return refuse<uint64_t>("the stream answered with an error");
  std::string name;
  uint64_t seq = 0;
  if (!get(j, "stream", name) || name != stream) return refuse<uint64_t>("an acknowledgement of another stream");
  if (!get(j, "seq", seq) || seq == 0) return refuse<uint64_t>("an acknowledgement without a sequence");
  Decoded<uint64_t> d;
  d.value = seq;
  return d;
}

}  // namespace kavrix::acq::nats
