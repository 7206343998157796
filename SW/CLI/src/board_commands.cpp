// list, info, read, config: one board at a time, answered on stdout.
#include <cstdio>
#include <iostream>
#include <variant>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "exit_status.hpp"
#include "kavrix/acq/board.hpp"
#include "kavrix/acq/boards.hpp"
#include "kavrix/acq/error.hpp"

namespace kavrix::cli {

namespace {

// Two or more -d options raise BadSetting, which main turns into the usage exit status. Without -d
// the serial comes from acq::only_board().
std::string one_serial(const CommonArgs& a) {
  if (a.devices.size() > 1) throw acq::Error(acq::ErrorKind::BadSetting, "this command takes one -d SERIAL");
  return a.devices.empty() ? acq::only_board() : acq::upper_serial(a.devices.front());
}

// The configuration by the flag names, plus the record's bytes.
nlohmann::ordered_json settings_json(const ADCConfig& c) {
  nlohmann::ordered_json j;
  // std::visit stores the alternative each variant holds, so a number stays a JSON number instead
  // of becoming text.
  for (const auto& [name, value] : acq::setting_values(acq::describe(c)))
    std::visit([&, key = std::string(name)](const auto& v) { j[key] = v; }, value);
  j["config_hex"] = acq::config_hex(c);
  return j;
}

void print_text(const nlohmann::ordered_json& j) {
  // Strings are printed bare, because dump() would put quotes round them. The colon counts towards
  // the 17-column key, so "serial:" is padded with ten spaces before the separator.
  for (const auto& [key, value] : j.items())
    std::printf("%-17s %s\n", (key + ":").c_str(),
                value.is_string() ? value.get<std::string>().c_str() : value.dump().c_str());
}

nlohmann::ordered_json board_head(const acq::Board& b) {
  nlohmann::ordered_json j;
  j["serial"] = b.serial();
  j["index"] = b.index();
  return j;
}

}  // namespace

int run_list(const CommonArgs& a) {
  const auto boards = acq::list_boards();
  if (a.json) {
    // Starting from an explicit array makes an empty board list print as [] rather than null.
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    for (const auto& b : boards)
      j.push_back({{"index", b.index}, {"serial", b.serial}, {"state", acq::state_name(b.state)}});
    std::printf("%s\n", j.dump().c_str());
  } else {
    for (const auto& b : boards)
      std::printf("%u  %s  %s\n", b.index, b.serial.c_str(), std::string(acq::state_name(b.state)).c_str());
  }
  return kExitOk;
}

int run_info(const CommonArgs& a) {
  const std::string serial = one_serial(a);
  acq::Board b(serial);
  nlohmann::ordered_json j = board_head(b);
  j["state"] = "available";  // as listed before this command opened it
  j["library_version"] = acq::library_version();
  j["driver_version"] = b.version(1);
  j["firmware_version"] = b.version(2);
  j["firmware_text2"] = b.version(3);
  // ordered_json keeps insertion order, so the configuration follows the identity and version keys
  // in both output forms.
  j.update(settings_json(b.config()));
  if (a.json)
    std::printf("%s\n", j.dump().c_str());
  else
    print_text(j);
  return kExitOk;
}

int run_read(const CommonArgs& a) {
  acq::Board b(one_serial(a));
  const auto codes = b.read();
  const double vpc = acq::describe(b.config()).voltsPerCode;
  if (a.json) {
    nlohmann::ordered_json j = board_head(b);
    // The key names the unit, so a reader of the JSON can tell codes from volts without knowing
    // the flags.
    auto& values = j[a.raw ? "codes" : "volts"] = nlohmann::ordered_json::array();
    for (int16_t c : codes) {
      if (a.raw)
        values.push_back(c);
      else
        values.push_back(c * vpc);
    }
    std::printf("%s\n", j.dump().c_str());
  } else {
    std::string line;
    for (int16_t c : codes) {
      char buf[32];
      if (a.raw)
        std::snprintf(buf, sizeof buf, "%d", c);
      else
        std::snprintf(buf, sizeof buf, "%.6f", c * vpc);
      if (!line.empty()) line += ' ';
      line += buf;
    }
    std::printf("%s\n", line.c_str());
  }
  return kExitOk;
}

int run_config(const CommonArgs& a) {
  // The settings are parsed before the board is opened, so a refused value leaves the board alone.
  const acq::Settings s = a.parsed();
  acq::Board b(one_serial(a));
  bool any = false;
  // add_settings makes a map entry for each flag, given or not, so only a non-empty text shows
  // that something is to be set.
  for (const auto& [name, text] : a.settings) any |= !text.empty();
  const ADCConfig c = any ? b.configure(s) : b.config();  // showing sends nothing
  nlohmann::ordered_json j = board_head(b);
  j.update(settings_json(c));
  if (a.json)
    std::printf("%s\n", j.dump().c_str());
  else
    print_text(j);
  return kExitOk;
}

}  // namespace kavrix::cli
