// Sampling settings in physical units, mapped onto the board's 20-byte
// configuration record.
//
// A Settings value names only the fields a user chose; apply() starts from
// the record the board reported and changes those fields alone, so reserved
// bytes and bits stay as the board has them and Running is never sent set.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "KavrixIO.h"

namespace kavrix::acq {

enum class SampleMode : uint8_t { Io = 0, Periodic = 1, IoPeriodic = 2, LevelPeriodic = 3 };
enum class TriggerEdge : uint8_t { Falling = 0, Rising = 1, Both = 2 };
enum class CompareCond : uint8_t { GreaterEqual = 0, LessEqual = 1 };

// The converter's pace: 200 kSPS without oversampling, halving with each
// step of oversampling.
inline constexpr double kMaxRateHz = 200000.0;
// The slowest pace the record can hold: one conversion per 65535 ms.
inline constexpr double kMinRateHz = 1.0 / 65.535;

struct Settings {
  std::optional<double> rateHz;
  std::optional<int> rangeV;          // 5 or 10
  std::optional<int> oversampling;    // 1, 2, 4 ... 64
  std::optional<SampleMode> mode;
  std::optional<TriggerEdge> edge;
  std::optional<int> compareChannel;  // 1..8 (AN1..AN8)
  // The compare level in volts. The board compares the code's 16 bits as an
  // unsigned number, so a level keeps its meaning only against inputs of the
  // same sign: a negative level's code lies above every positive code.
  std::optional<double> compareLevelV;
  std::optional<CompareCond> compareCond;
  std::optional<uint32_t> sampleCount;  // 0 runs until stopped

  // Sets one field by its name in kSettingFields from its text form, as a
  // user types it ("200k", "level+periodic"). Throws Error(BadSetting) with
  // the field's range for a value outside it.
  void set(std::string_view name, std::string_view text);
};

// The name, the accepted values and a one-line help of every setting a
// user can give: the command line's flags and the JSON keys come from here.
struct SettingField {
  std::string_view name;
  std::string_view values;
  std::string_view help;
};
extern const std::span<const SettingField> kSettingFields;

// Parses one field's text; throws Error(BadSetting). Exposed so a command
// line can check a value while it parses.
void check_setting(std::string_view name, std::string_view text);

// The record the board gets: `base` (as the board reported it) with the
// fields that `s` names changed. Throws Error(BadSetting) for a rate the
// converter cannot reach with the oversampling in force.
ADCConfig apply(const Settings& s, ADCConfig base);

// What a record means, in the units of Settings.
struct Described {
  double rateHz;        // actual: the period's rate, capped by the converter
  int rangeV;
  int oversampling;     // 0 for the invalid oversampling select 7
  SampleMode mode;
  int edge;             // 0 falling, 1 rising, 2 both, 3 (no meaning)
  int compareChannel;   // 1-based; may exceed 8 when the board holds such a value
  double compareLevelV;
  CompareCond compareCond;
  uint32_t sampleCount;
  double voltsPerCode;
};
Described describe(const ADCConfig& c);

// One setting of a record as it is shown: the flag's name (kSettingFields',
// or "samples" for the board's count limit) and its value in the units of
// Settings.
struct SettingValue {
  using Value = std::variant<double, int64_t, std::string_view>;
  std::string_view name;
  Value value;
};
// `d` setting by setting, in kSettingFields' order, then "samples": the keys
// of the command's info and config, and of Python's settings() (there with
// '_' for '-').
std::vector<SettingValue> setting_values(const Described& d);

// The converter's highest rate for an oversampling of 1, 2, 4 ... 64.
double max_rate_hz(int oversampling);

std::string_view mode_name(SampleMode m);
std::string_view edge_name(int edge);
std::string_view cond_name(CompareCond c);
// The 20 bytes as 40 lower-case hex digits.
std::string config_hex(const ADCConfig& c);

}  // namespace kavrix::acq
