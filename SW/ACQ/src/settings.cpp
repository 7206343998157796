/*
 * Turns settings given as text into fields of a board's ADCConfig, and turns such a record back
 * into values in Hz and volts. parse_into() checks one name and text and stores the result in a
 * Settings, where an absent field means no change. apply() writes the present fields over a
 * config, and describe() reads a config back, with setting_values() listing the result. Input that
 * is refused surfaces as a BadSetting error.
 */
#include "kavrix/acq/settings.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>

#include "kavrix/acq/error.hpp"

namespace kavrix::acq {

namespace {

// The values text is quoted in most refusals, so it has to agree with the checks in parse_into().
// A new name also needs a branch there, since a known name without one stores nothing.
constexpr std::array kFields{
    SettingField{"rate", "HZ, suffix k or M (200k); 0.0153 to 200k / oversampling",
                 "conversions per second, rounded to the nearest period the board can hold"},
    SettingField{"range", "5|10", "input range, +/-5 V or +/-10 V"},
    SettingField{"oversampling", "1|2|4|8|16|32|64", "conversions averaged per sample"},
    SettingField{"mode", "periodic|io|io+periodic|level+periodic", "how sampling is started and paced"},
    SettingField{"edge", "falling|rising|both", "edge of the IO trigger"},
    SettingField{"compare-channel", "1-8", "input of the level trigger (AN1..AN8)"},
    SettingField{"compare-level", "VOLTS within the range",
                 "level of the level trigger; the board compares codes as unsigned 16-bit numbers, "
                 "so a level holds only against inputs of its own sign"},
    SettingField{"compare-cond", "ge|le", "trigger when the input is >= or <= the level"},
};

using Shown = SettingValue::Value;

// What each setting shows of a described record; the rows follow kFields.
struct ShownField {
  std::string_view name;
  Shown (*get)(const Described&);
};
// The last row, samples, has no counterpart in kFields: it can be shown but not set by name.
constexpr std::array kShown{
    ShownField{"rate", [](const Described& d) -> Shown { return d.rateHz; }},
    ShownField{"range", [](const Described& d) -> Shown { return int64_t{d.rangeV}; }},
    ShownField{"oversampling", [](const Described& d) -> Shown { return int64_t{d.oversampling}; }},
    ShownField{"mode", [](const Described& d) -> Shown { return mode_name(d.mode); }},
    ShownField{"edge", [](const Described& d) -> Shown { return edge_name(d.edge); }},
    ShownField{"compare-channel", [](const Described& d) -> Shown { return int64_t{d.compareChannel}; }},
    ShownField{"compare-level", [](const Described& d) -> Shown { return d.compareLevelV; }},
    ShownField{"compare-cond", [](const Described& d) -> Shown { return cond_name(d.compareCond); }},
    ShownField{"samples", [](const Described& d) -> Shown { return int64_t{d.sampleCount}; }},
};

// Comparing the names at compile time turns a missing or swapped row into a build error.
constexpr bool shown_follow_fields() {
  if (kShown.size() != kFields.size() + 1) return false;
  for (std::size_t i = 0; i < kFields.size(); ++i)
    if (kShown[i].name != kFields[i].name) return false;
  return true;
}
static_assert(shown_follow_fields(), "every setting is shown, in kFields' order, then samples");

[[noreturn]] void bad(std::string_view name, std::string_view text, std::string_view values) {
  throw Error(ErrorKind::BadSetting, std::string(text) + " is not accepted; --" + std::string(name) + " takes " +
                                         std::string(values));
}

// The whole text must be used up, so "5V" and an empty text give nullopt. from_chars ignores the
// locale and accepts "inf" and "nan", which is why isfinite is tested too.
std::optional<double> parse_double(std::string_view text) {
  double v = 0;
  const auto* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, v);
  if (r.ec != std::errc() || r.ptr != end || !std::isfinite(v)) return std::nullopt;
  return v;
}

// A number too large for long sets r.ec and is refused like any other bad text, so the callers'
// range checks work on the true value.
std::optional<long> parse_int(std::string_view text) {
  long v = 0;
  const auto* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, v);
  if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
  return v;
}

template <class E, std::size_t N>
std::optional<E> pick(std::string_view text, const std::array<std::pair<std::string_view, E>, N>& names) {
  for (const auto& [n, e] : names)
    if (n == text) return e;
  return std::nullopt;
}

// The table serves both directions: pick() finds the mode for a name, and mode_name() finds the
// name for a mode.
constexpr std::array<std::pair<std::string_view, SampleMode>, 4> kModes{{
    {"io", SampleMode::Io},
    {"periodic", SampleMode::Periodic},
    {"io+periodic", SampleMode::IoPeriodic},
    {"level+periodic", SampleMode::LevelPeriodic},
}};
constexpr std::array<std::pair<std::string_view, TriggerEdge>, 3> kEdges{{
    {"falling", TriggerEdge::Falling},
    {"rising", TriggerEdge::Rising},
    {"both", TriggerEdge::Both},
}};
constexpr std::array<std::pair<std::string_view, CompareCond>, 2> kConds{{
    {"ge", CompareCond::GreaterEqual},
    {"le", CompareCond::LessEqual},
}};

// The reference points into the static table, so it stays valid after the call.
const SettingField& field(std::string_view name) {
  for (const auto& f : kFields)
    if (f.name == name) return f;
  throw Error(ErrorKind::BadSetting, "unknown setting --" + std::string(name));
}

// Parses `text` for field `name` into `s` (or nowhere, to check it).
void parse_into(Settings& s, std::string_view name, std::string_view text) {
  const SettingField& f = field(name);
  // "200k" becomes 200 with scale 1e3, so 200000 Hz. A lower-case m is no suffix and fails in
  // parse_double(). The lower cap that oversampling brings is left to apply(), because settings
  // may arrive in any order.
  if (name == "rate") {
    std::string_view digits = text;
    double scale = 1;
    if (!digits.empty() && (digits.back() == 'k' || digits.back() == 'K')) scale = 1e3;
    if (!digits.empty() && digits.back() == 'M') scale = 1e6;
    if (scale != 1) digits.remove_suffix(1);
    const auto v = parse_double(digits);
    if (!v || *v * scale < kMinRateHz || *v * scale > kMaxRateHz) bad(name, text, f.values);
    s.rateHz = *v * scale;
  } else if (name == "range") {
    const auto v = parse_int(text);
    if (!v || (*v != 5 && *v != 10)) bad(name, text, f.values);
    s.rangeV = static_cast<int>(*v);
  } else if (name == "oversampling") {
    const auto v = parse_int(text);
    // A power of two shares no bit with the number below it: 16 & 15 is 0, while 12 & 11 is 8 and
    // is refused.
    if (!v || *v < 1 || *v > 64 || (*v & (*v - 1)) != 0) bad(name, text, f.values);
    s.oversampling = static_cast<int>(*v);
  } else if (name == "mode") {
    s.mode = pick(text, kModes);
    if (!s.mode) bad(name, text, f.values);
  } else if (name == "edge") {
    s.edge = pick(text, kEdges);
    if (!s.edge) bad(name, text, f.values);
  } else if (name == "compare-channel") {
    const auto v = parse_int(text);
    if (!v || *v < 1 || *v > 8) bad(name, text, f.values);
    s.compareChannel = static_cast<int>(*v);
  } else if (name == "compare-level") {
    const auto v = parse_double(text);
    // The range may be set later or come from the config, so only the widest one is checked here;
    // apply() clamps the code to the range in force.
    if (!v || std::fabs(*v) > 10) bad(name, text, "VOLTS from -10 to 10, within the range");
    s.compareLevelV = *v;
  } else if (name == "compare-cond") {
    s.compareCond = pick(text, kConds);
    if (!s.compareCond) bad(name, text, f.values);
  }
}

// Gives the exponent the board's select field holds: 1 gives 0, 16 gives 4 and 64 gives 6.
int osi_of(int oversampling) {
  int osi = 0;
  while ((1 << osi) < oversampling) ++osi;
  return osi;
}

std::string fmt_hz(double hz) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6g Hz", hz);
  return buf;
}

}  // namespace

const std::span<const SettingField> kSettingFields{kFields};

void Settings::set(std::string_view name, std::string_view text) { parse_into(*this, name, text); }

// Throws the same error as set() would, but leaves no caller's Settings changed.
void check_setting(std::string_view name, std::string_view text) {
  Settings scratch;
  parse_into(scratch, name, text);
}

// Each sample costs that many conversions, so the cap falls in proportion. Values below 1 count as
// 1, which also avoids a division by zero.
double max_rate_hz(int oversampling) { return kMaxRateHz / (oversampling < 1 ? 1 : oversampling); }

// The order matters: range and oversampling are written first because the level and rate steps
// read them back from c. That way they also work when only the config, and not s, supplies them.
ADCConfig apply(const Settings& s, ADCConfig c) {
  ADC_SET(&c, RUNNING, 0);
  if (s.rangeV) ADC_SET(&c, VOLTRANGE, *s.rangeV == 10 ? 1 : 0);
  if (s.oversampling) ADC_SET(&c, OSISELECT, osi_of(*s.oversampling));
  if (s.mode) ADC_SET(&c, SAMPLEMODE, static_cast<unsigned>(*s.mode));
  if (s.edge) ADC_SET(&c, TRIGGEREDGE, static_cast<unsigned>(*s.edge));
  if (s.compareCond) ADC_SET(&c, COMPARECOND, static_cast<unsigned>(*s.compareCond));
  // Settings count channels from 1, the record from 0.
  if (s.compareChannel) c.CompareChannel = static_cast<uint8_t>(*s.compareChannel - 1);
  if (s.compareLevelV) {
    const double full = ADC_GET(&c, VOLTRANGE) ? 10.0 : 5.0;
    // On the 5 V range 2.5 V gives 16384, and -2.5 V gives -16384, stored as 0xC000. Full scale
    // itself would be 32768, one more than int16_t holds, hence the clamp.
    const double code = std::clamp(std::round(*s.compareLevelV * 32768.0 / full), -32768.0, 32767.0);
    c.CompareLevel = static_cast<uint16_t>(static_cast<int16_t>(code));
  }
  if (s.sampleCount) c.SampleCount = *s.sampleCount;
  if (s.rateHz) {
    const unsigned osi = ADC_GET(&c, OSISELECT);
    const int over = osi <= 6 ? 1 << osi : 1;
    const double limit = max_rate_hz(over);
    // The tiny slack keeps a rate equal to the limit from being refused over floating-point
    // rounding.
    if (*s.rateHz > limit * (1 + 1e-12))
      throw Error(ErrorKind::BadSetting, "--rate " + fmt_hz(*s.rateHz) + " is above the converter's maximum of " +
                                             fmt_hz(limit) + " with oversampling " + std::to_string(over));
    // parse_into() has tested this for text already; the check here covers a rateHz that was
    // stored directly.
    if (*s.rateHz < kMinRateHz)
      throw Error(ErrorKind::BadSetting,
                  "--rate " + fmt_hz(*s.rateHz) + " is below the minimum of one conversion per 65.535 s");
    // The period is 16 bits wide, in microseconds when it fits and otherwise in milliseconds.
    // 200000 Hz gives 5 us; 3 Hz would need 333333 us, so it becomes 333 ms, which really runs at
    // about 3.003 Hz.
    const double us = std::round(1e6 / *s.rateHz);
    if (us <= 65535) {
      ADC_SET(&c, PERIODUNIT, 0);
      // The floor of 1 keeps out a period of 0, which describe() reads as the highest rate.
      c.SamplePeriod = static_cast<uint16_t>(std::max(1.0, us));
    } else {
      ADC_SET(&c, PERIODUNIT, 1);
      c.SamplePeriod = static_cast<uint16_t>(std::min(65535.0, std::round(1e3 / *s.rateHz)));
    }
  }
  return c;
}

Described describe(const ADCConfig& c) {
  Described d{};
  const unsigned osi = ADC_GET(&c, OSISELECT);
  d.oversampling = osi <= 6 ? 1 << osi : 0;
  d.rangeV = ADC_GET(&c, VOLTRANGE) ? 10 : 5;
  const double cap = max_rate_hz(d.oversampling == 0 ? 1 : d.oversampling);
  if (d.oversampling == 0) {
    d.rateHz = 0;  // select 7 makes no conversions
  } else if (c.SamplePeriod == 0) {
    d.rateHz = cap;  // the board runs a zero period at its cap
  } else {
    // The period may ask for more than oversampling allows, so the lower of the two rates is
    // reported.
    const double rate = (ADC_GET(&c, PERIODUNIT) ? 1e3 : 1e6) / c.SamplePeriod;
    d.rateHz = std::min(rate, cap);
  }
  d.mode = static_cast<SampleMode>(ADC_GET(&c, SAMPLEMODE));
  // The edge stays a plain number because the record can hold a value outside kEdges, which
  // edge_name() shows as "none".
  d.edge = static_cast<int>(ADC_GET(&c, TRIGGEREDGE));
  d.compareCond = static_cast<CompareCond>(ADC_GET(&c, COMPARECOND));
  d.compareChannel = c.CompareChannel + 1;
  d.voltsPerCode = d.rangeV / 32768.0;
  // The cast to int16_t brings back the sign: 0xC000 is -16384, or -2.5 V on the 5 V range.
  d.compareLevelV = static_cast<int16_t>(c.CompareLevel) * d.voltsPerCode;
  d.sampleCount = c.SampleCount;
  return d;
}

std::string_view mode_name(SampleMode m) {
  for (const auto& [n, e] : kModes)
    if (e == m) return n;
  return "?";
}

std::string_view edge_name(int edge) {
  for (const auto& [n, e] : kEdges)
    if (static_cast<int>(e) == edge) return n;
  return "none";
}

std::string_view cond_name(CompareCond c) { return c == CompareCond::LessEqual ? "le" : "ge"; }

std::vector<SettingValue> setting_values(const Described& d) {
  std::vector<SettingValue> out;
  for (const auto& f : kShown) out.push_back({f.name, f.get(d)});
  return out;
}

// The bytes appear in memory order, so on a little-endian machine a 16-bit field of 0x1234 reads
// "3412".
std::string config_hex(const ADCConfig& c) {
  unsigned char bytes[sizeof c];
  std::memcpy(bytes, &c, sizeof c);
  std::string out;
  for (unsigned char b : bytes) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

}  // namespace kavrix::acq
