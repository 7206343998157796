/*
 * Turns a line of JSON into calls on the simulator's core and the outcome back into JSON.
 * run_control_request parses the line and hands the object to dispatch, which picks the command,
 * reads its fields through the typed helpers and calls the core. Bad input is reported by throwing
 * std::invalid_argument, whose text becomes the reply's "error". The hex and kind parsers and the
 * JSON builders hold no state, so they can also be used without a core.
 */
#include "control_commands.hpp"

#include <array>
#include <cstdio>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "core.hpp"

namespace kavrix::sim {

using nlohmann::json;

namespace {

// "code" is found here like the other kinds, but dispatch refuses it for the signal command,
// because a fixed code has a command of its own.
constexpr std::array<std::pair<std::string_view, SignalKind>, 8> kSignalKinds{{
    {"dc", SignalKind::Dc},
    {"sine", SignalKind::Sine},
    {"square", SignalKind::Square},
    {"triangle", SignalKind::Triangle},
    {"sawtooth", SignalKind::Sawtooth},
    {"noise", SignalKind::Noise},
    {"counter", SignalKind::Counter},
    {"code", SignalKind::Code},
}};

// "clear" is missing on purpose: it removes faults instead of naming one, and parse_fault_kind
// handles it before searching this table.
constexpr std::array<std::pair<std::string_view, FaultKind>, 8> kFaultKinds{{
    {"fail", FaultKind::Fail},
    {"bad-group", FaultKind::BadGroup},
    {"no-reply", FaultKind::NoReply},
    {"write-pending", FaultKind::WritePending},
    {"write-zero", FaultKind::WriteZero},
    {"refuse-open", FaultKind::RefuseOpen},
    {"vanish", FaultKind::Vanish},
    {"unknown", FaultKind::Unknown},
}};

std::string hex4(uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", v);
  return buf;
}

// Typed access to request fields; a wrong type names the field. An integer
// field takes only a JSON integer that T holds: a fraction or a number too
// large for any integer (which the parser keeps as a double) is refused, not
// converted.
template <class T>
T field(const json& req, const char* name) {
  auto it = req.find(name);
  if (it == req.end()) throw std::invalid_argument(std::string("missing \"") + name + "\"");
  // bool counts as an integral type in C++, so it is excluded here; otherwise a JSON true would be
  // refused as not being an integer.
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (!it->is_number_integer()) throw std::invalid_argument(std::string("bad type of \"") + name + "\"");
    // The value is read in the signedness the parser stored, then compared without conversion. For
    // an int64_t field, 9223372036854775808 is held as unsigned and is refused here instead of
    // wrapping to a negative number.
    const bool fits = it->is_number_unsigned() ? std::in_range<T>(it->get<uint64_t>()) : std::in_range<T>(it->get<int64_t>());
    if (!fits) throw std::invalid_argument(std::string("\"") + name + "\" is out of range");
  }
  // The json exception is replaced because run_control_request would otherwise report a wrong
  // field type as "not JSON".
  try {
    return it->get<T>();
  } catch (const json::exception&) {
    throw std::invalid_argument(std::string("bad type of \"") + name + "\"");
  }
}

template <class T>
std::optional<T> optional_field(const json& req, const char* name) {
  // An explicit null means the same as an absent field. The contains test has to come first, as
  // operator[] on a const object requires the key to exist.
  if (!req.contains(name) || req[name].is_null()) return std::nullopt;
  return field<T>(req, name);
}

// Returns the channel as the request counts it, from 1; no shift to a zero-based index happens
// here.
int channel_of(const json& req) {
  const auto v = field<int64_t>(req, "channel");
  if (v < 1 || v > 8) throw std::invalid_argument("channel " + std::to_string(v) + " is not 1 to 8");
  return static_cast<int>(v);
}

// A raw code: 0x-prefixed hex (0 to FFFF) or a decimal -32768 to 65535.
uint16_t parse_code(const std::string& text) {
  // A bare "0x" is too short for this branch and goes to the decimal one, where stol stops after
  // the "0" and the length check refuses it.
  if (text.size() > 2 && (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0))
    return static_cast<uint16_t>(parse_hex(std::string_view(text).substr(2), 0xFFFF, "code"));
  std::size_t used = 0;
  long v = 0;
  try {
    v = std::stol(text, &used, 10);
  } catch (const std::exception&) {
    used = 0;
  }
  // Comparing used with the whole length rejects trailing text: "12a" converts to 12 but uses only
  // two of three characters.
  if (used == 0 || used != text.size() || v < -32768 || v > 65535)
    throw std::invalid_argument("bad code '" + text + "' (want -32768 to 65535 or 0x0000 to 0xFFFF)");
  // Negative values keep their 16-bit two's complement pattern: -1 becomes 0xFFFF and -32768
  // becomes 0x8000, so 65535 and -1 give the same code.
  return static_cast<uint16_t>(v);
}

// Runs one parsed request. The reply starts out as a success and commands with data add to it; a
// failure leaves by exception, so a half-filled reply is never returned.
json dispatch(const json& req, Simulator::Core& core) {
  const auto cmd = field<std::string>(req, "cmd");
  json reply{{"ok", true}};
  if (cmd == "list") {
    json devices = json::array();
    for (const auto& d : core.list()) devices.push_back(device_json(d));
    reply["devices"] = devices;
    return reply;
  }
  // Everything but "list" addresses one board, so a missing serial is reported even before an
  // unknown command name is.
  const auto serial = field<std::string>(req, "serial");
  if (cmd == "plug") {
    BoardIdentity identity;
    identity.serial = serial;
    // Without a vid or pid the identity keeps the defaults that BoardIdentity gives it.
    if (auto v = optional_field<std::string>(req, "vid")) identity.vid = static_cast<uint16_t>(parse_hex(*v, 0xFFFF, "vid"));
    if (auto v = optional_field<std::string>(req, "pid")) identity.pid = static_cast<uint16_t>(parse_hex(*v, 0xFFFF, "pid"));
    identity.lowerCase = optional_field<bool>(req, "lowerCase").value_or(false);
    reply["path"] = core.plug(identity);
  } else if (cmd == "unplug") {
    if (!core.unplug(serial)) throw std::invalid_argument("unknown serial '" + serial + "'");
  } else if (cmd == "signal") {
    Signal s;
    s.kind = parse_signal_kind(field<std::string>(req, "kind"));
    if (s.kind == SignalKind::Code) throw std::invalid_argument("use the code command for a fixed code");
    s.amplitude = optional_field<double>(req, "amplitude").value_or(1.0);
    s.frequency = optional_field<double>(req, "frequency").value_or(1.0);
    s.offset = optional_field<double>(req, "offset").value_or(0.0);
    core.setSignal(serial, channel_of(req), s);
  } else if (cmd == "code") {
    core.setCode(serial, channel_of(req), parse_code(field<std::string>(req, "code")));
  } else if (cmd == "set") {
    // Validate everything before changing anything.
    const auto config = optional_field<std::string>(req, "config");
    const auto pin = optional_field<int64_t>(req, "dfuPin");
    auto driver = optional_field<std::string>(req, "driverVersion");
    auto fw = optional_field<std::string>(req, "firmwareVersion");
    auto fw2 = optional_field<std::string>(req, "firmwareText2");
    // Texts as hex digits give any bytes, as a faulty device would send
    // (JSON strings hold only UTF-8).
    if (optional_field<bool>(req, "textsHex").value_or(false))
      for (auto* t : {&driver, &fw, &fw2})
        if (*t) {
          // Decoding happens in place and before the length check below, so the limit applies to
          // the decoded bytes, not the digits: "4b41" counts as two.
          if ((*t)->size() % 2 != 0) throw std::invalid_argument("text '" + **t + "' is not hex digit pairs");
          std::string bytes;
          for (std::size_t i = 0; i < (*t)->size(); i += 2)
            bytes += static_cast<char>(parse_hex(std::string_view(**t).substr(i, 2), 0xFF, "text"));
          **t = std::move(bytes);
        }
    std::optional<ConfigBytes> bytes;
    if (config) bytes = parse_config_hex(*config);
    if (pin && (*pin < 0 || *pin > 255)) throw std::invalid_argument("DFU pin level " + std::to_string(*pin) + " is not 0 to 255");
    for (const auto* t : {&driver, &fw, &fw2})
      if (*t && (*t)->size() > proto::kVersionTextBytes)
        throw std::invalid_argument("a text of " + std::to_string((*t)->size()) + " bytes is longer than 50 bytes");
    // The statistics are fetched only to learn whether the board exists, so an unknown serial is
    // refused before the first setter runs.
    if (!core.stats(serial)) throw std::invalid_argument("unknown serial '" + serial + "'");
    // Only settings present in the request are applied; the others stay as they are.
    if (bytes) core.setConfig(serial, *bytes);
    if (pin) core.setDfuPin(serial, static_cast<uint8_t>(*pin));
    if (driver) core.setDriverVersion(serial, *driver);
    if (fw) core.setFirmwareVersion(serial, *fw);
    if (fw2) core.setFirmwareText2(serial, *fw2);
  } else if (cmd == "trigger") {
    core.trigger(serial);
  } else if (cmd == "fault") {
    bool clear = false;
    Fault f;
    f.kind = parse_fault_kind(field<std::string>(req, "kind"), clear);
    // Clearing ends the command here, so a code, count or ms sent along with it is neither checked
    // nor used.
    if (clear) {
      core.clearFaults(serial);
      return reply;
    }
    if (auto v = optional_field<std::string>(req, "code")) f.code = parse_hex(*v, 0xFFFFFFFF, "control code");
    // Reading as int64_t lets a negative or too large count reach the range check below, which
    // makes the narrowing to 32 bits lossless. An absent count keeps Fault's default.
    if (auto v = optional_field<int64_t>(req, "count")) {
      if (*v < 0 || *v > 0xFFFFFFFF) throw std::invalid_argument("count " + std::to_string(*v) + " is out of range");
      f.count = static_cast<uint32_t>(*v);
    }
    if (auto v = optional_field<int64_t>(req, "ms")) {
      if (*v < 0 || *v > 0x7FFFFFFF) throw std::invalid_argument("ms " + std::to_string(*v) + " is out of range");
      f.ms = static_cast<uint32_t>(*v);
    }
    core.fault(serial, f);
  } else if (cmd == "stats") {
    const auto s = core.stats(serial);
    if (!s) throw std::invalid_argument("unknown serial '" + serial + "'");
    reply["stats"] = stats_json(*s);
  } else {
    throw std::invalid_argument("unknown command '" + cmd + "'");
  }
  return reply;
}

}  // namespace

// Accepts one to eight digits of either case after an optional 0x prefix, leading zeros included.
// "0x1F" loses its prefix and gives 1 * 16 + 15 = 31. The error text quotes the digits without the
// prefix.
uint32_t parse_hex(std::string_view text, uint32_t max, std::string_view what) {
  if (text.size() > 2 && (text.substr(0, 2) == "0x" || text.substr(0, 2) == "0X")) text.remove_prefix(2);
  uint64_t v = 0;
  bool ok = !text.empty() && text.size() <= 8;
  for (char c : text) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) ok = false;
    // A bad character counts as zero just to let the loop finish; ok is already false, so the
    // value is discarded. Text beyond eight digits may wrap v, but it is refused as well.
    v = v * 16 + static_cast<uint64_t>(d < 0 ? 0 : d);
  }
  if (!ok || v > max) throw std::invalid_argument("malformed " + std::string(what) + " '" + std::string(text) + "'");
  return static_cast<uint32_t>(v);
}

// The exact length check keeps each two-digit substr inside the text. A pair is too short for
// parse_hex to strip a prefix, so "0x" within the digits is refused.
ConfigBytes parse_config_hex(std::string_view text) {
  if (text.size() != 2 * kConfigBytes)
    throw std::invalid_argument("configuration '" + std::string(text) + "' is not 40 hex digits");
  ConfigBytes c{};
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<uint8_t>(parse_hex(text.substr(2 * i, 2), 0xFF, "configuration"));
  return c;
}

// Writes the high half of each byte first, so 0x1F becomes "1f"; no bytes give an empty string.
std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

SignalKind parse_signal_kind(std::string_view text) {
  for (const auto& [name, kind] : kSignalKinds)
    if (name == text) return kind;
  throw std::invalid_argument("unknown signal kind '" + std::string(text) + "'");
}

// Sets clear on every call, so the caller need not reset it. When it is true, the returned Fail is
// only a filler and must not be used as a fault.
FaultKind parse_fault_kind(std::string_view text, bool& clear) {
  clear = text == "clear";
  if (clear) return FaultKind::Fail;
  for (const auto& [name, kind] : kFaultKinds)
    if (name == text) return kind;
  throw std::invalid_argument("unknown fault kind '" + std::string(text) + "'");
}

// vid and pid go out as four-digit hex strings, the form in which the plug command takes them.
json device_json(const DeviceInfo& d) {
  return {{"path", d.path}, {"serial", d.serial}, {"vid", hex4(d.vid)}, {"pid", hex4(d.pid)}, {"open", d.open}};
}

json stats_json(const BoardStats& s) {
  json requests = json::object();
  for (const auto& [code, r] : s.requests) {
    char key[16];
    // Six digits is a minimum: a larger code prints up to eight, which still fits the buffer, so
    // distinct codes keep distinct keys.
    std::snprintf(key, sizeof key, "%06X", code);
    requests[key] = {{"count", r.count}, {"last", to_hex(r.last)}};
  }
  // "run" is always present and is null when there is no run, so a reader tests its value, not
  // whether the key exists.
  return {
      {"serial", s.serial},
      {"path", s.path},
      {"vid", hex4(s.vid)},
      {"pid", hex4(s.pid)},
      {"open", s.open},
      {"dfuMode", s.dfuMode},
      {"requests", requests},
      {"writes", {{"count", s.writes.count}, {"last", to_hex(s.writes.last)}}},
      {"opens", s.opens},
      {"refusedOpens", s.refusedOpens},
      {"cancels", s.cancels},
      {"fifo", {{"level", s.fifoLevel}, {"capacity", s.fifoCapacity}, {"overflow", s.overflowBytes}}},
      {"sampling", s.sampling},
      {"standBy", s.standBy},
      {"converter", s.converterValid ? "ok" : "invalid oversampling: no conversions"},
      {"conversions", s.conversions},
      {"produced", s.produced},
      {"dropped", s.dropped},
      {"rateHz", s.rateHz},
      {"run", s.run ? json{{"startNs", s.run->startNs}, {"firstIndex", s.run->firstIndex}, {"periodNs", s.run->periodNs}}
                    : json(nullptr)},
      {"config", to_hex(s.config)},
      {"dfuPin", s.dfuPin},
  };
}

// Being noexcept, this relies on the handlers below to turn exceptions into "ok": false replies.
// The json handler must stay first, because json::exception derives from std::exception and the
// general one would catch it.
json run_control_request(std::string_view line, Simulator::Core& core) noexcept {
  try {
    const json req = json::parse(line);
    if (!req.is_object()) throw std::invalid_argument("request is not a JSON object");
    return dispatch(req, core);
  } catch (const json::exception&) {
    return {{"ok", false}, {"error", "malformed request: not JSON"}};
  } catch (const std::exception& e) {
    return {{"ok", false}, {"error", e.what()}};
  }
}

}  // namespace kavrix::sim
