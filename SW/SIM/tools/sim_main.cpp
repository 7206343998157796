// kavrix-sim: the control command of the board simulator (kavrix-simd).
// Exit status: 0 done, 1 the simulator refused the request, 2 bad usage,
// 3 no simulator reachable.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "control_client.hpp"
#include "kavrix/runtime_dir.hpp"

using nlohmann::json;

namespace {

// Turns one command line into one JSON request, sends it over the simulator's control socket and
// prints the reply. main() first checks the raw arguments for valid UTF-8 and a known command,
// then lets CLI11 fill its local variables, and copies those that belong to the chosen subcommand
// into the request. Values checked here are mostly syntax; the simulator's reply decides whether
// the request succeeded. The two print helpers lay out the list and stats replies for people,
// while --json prints the same data as it came.
std::string yes_no(bool b) { return b ? "yes" : "no"; }

// Well-formed UTF-8 (no overlong forms, surrogates or code points beyond
// U+10FFFF): the only text a JSON request can carry.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    // Only the second byte ever needs a narrower range than 80 to BF. For example, E0 80 80 is
    // refused because E0 raises lo to A0.
    unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b < 0x80) {
      len = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;  // overlong below
      if (b == 0xED) hi = 0x9F;  // surrogates above
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;  // overlong below
      if (b == 0xF4) hi = 0x8F;  // beyond U+10FFFF above
    } else {
      // Lands here for a stray continuation byte (80 to BF), for C0 and C1, which could only begin
      // overlong forms, and for F5 and above, which lie past the last code point.
      return false;
    }
    // A sequence cut off by the end of the text is refused here, before the loop below would read
    // past it. With E2 82 alone, i is 0, len is 3 and the size is 2.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if (k == 1 ? (c < lo || c > hi) : (c & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// Volts and hertz are finite: JSON has no infinity or NaN.
const CLI::Validator kFinite(
    [](std::string& text) -> std::string {
      char* end = nullptr;
      const double v = std::strtod(text.c_str(), &end);
      // Three cases fail: no number at all, text left after it ("1.5V" stops at the V), and a
      // value that is infinite or NaN, including one that overflows such as 1e999. CLI11 takes a
      // non-empty result as the error message and an empty one as acceptance.
      if (end == text.c_str() || *end != '\0' || !std::isfinite(v)) return "'" + text + "' is not a finite number";
      return {};
    },
    "FINITE");

void print_list(const json& devices) {
  if (devices.empty()) std::cout << "no devices\n";
  for (const auto& d : devices)
    std::cout << d["serial"].get<std::string>() << "  " << d["vid"].get<std::string>() << ":"
              << d["pid"].get<std::string>() << "  " << (d["open"].get<bool>() ? "open  " : "closed") << "  "
              << d["path"].get<std::string>() << "\n";
}

void print_stats(const json& s) {
  const auto& f = s["fifo"];
  // Strings go through get() because streaming a json string directly would print its quotes;
  // numbers are streamed as they are.
  std::cout << "serial       " << s["serial"].get<std::string>() << "\n"
            << "path         " << s["path"].get<std::string>() << "\n"
            << "device       " << s["vid"].get<std::string>() << ":" << s["pid"].get<std::string>()
            << (s["dfuMode"].get<bool>() ? " (DFU mode)" : "") << "\n"
            << "open         " << yes_no(s["open"].get<bool>()) << " (opens " << s["opens"] << ", refused "
            << s["refusedOpens"] << ")\n"
            << "sampling     " << (s["sampling"].get<bool>() ? "yes, " + s["rateHz"].dump() + " Hz" : "no")
            << (s["standBy"].get<bool>() ? ", stand-by" : "") << "\n"
            << "converter    " << s["converter"].get<std::string>() << "\n"
            << "conversions  " << s["conversions"] << " stored; since the FIFO's initialise " << s["produced"]
            << " made, " << s["dropped"] << " dropped\n"
            << "fifo         " << f["level"] << " of " << f["capacity"] << " bytes, overflow " << f["overflow"]
            << " bytes\n"
            << "config       " << s["config"].get<std::string>() << "\n"
            << "dfu pin      " << s["dfuPin"] << "\n"
            << "writes       " << s["writes"]["count"] << "  last " << s["writes"]["last"].get<std::string>()
            << "\n"
            << "cancels      " << s["cancels"] << "\n";
  for (const auto& [code, r] : s["requests"].items())
    std::cout << "request " << code << "  count " << r["count"] << "  last " << r["last"].get<std::string>()
              << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Control the board simulator (kavrix-simd)"};
  // Exactly one subcommand must be given. The variables shared between subcommands and the front()
  // call after parsing rely on it.
  app.require_subcommand(1);
  json req;
  std::string serial, kind, code, text;
  int channel = 0;
  bool asJson = false;

  auto* plug = app.add_subcommand("plug", "plug a board (or, with other ids, a foreign device)");
  std::string vid, pid;
  bool lower = false;
  plug->add_option("SERIAL", serial)->required();
  plug->add_option("--vid", vid, "vendor id, hex (default 0483)");
  plug->add_option("--pid", pid, "product id, hex (default 8001)");
  plug->add_flag("--lower-case", lower, "vid/pid part of the path in lower case");

  auto* unplug = app.add_subcommand("unplug", "remove a device");
  unplug->add_option("SERIAL", serial)->required();

  auto* list = app.add_subcommand("list", "every device, its interface path and whether it is open");
  list->add_flag("--json", asJson);

  auto* signal = app.add_subcommand("signal", "set an input's signal generator");
  double amplitude = 1.0, frequency = 1.0, offset = 0.0;
  signal->add_option("SERIAL", serial)->required();
  signal->add_option("CHANNEL", channel, "input 1 to 8 (AN1 to AN8)")->required();
  signal->add_option("KIND", kind, "dc (level = --offset), sine, square, triangle, sawtooth, noise, counter")
      ->required();
  signal->add_option("--amplitude", amplitude, "volts (default 1)")->check(kFinite);
  signal->add_option("--frequency", frequency, "hertz (default 1)")->check(kFinite);
  signal->add_option("--offset", offset, "volts (default 0)")->check(kFinite);

  auto* codeCmd = app.add_subcommand("code", "give an input a fixed raw code");
  codeCmd->add_option("SERIAL", serial)->required();
  codeCmd->add_option("CHANNEL", channel, "input 1 to 8 (AN1 to AN8)")->required();
  // Kept as text, since both decimal and 0x forms are allowed; it is passed on unconverted and its
  // range is not checked here.
  codeCmd->add_option("CODE", code, "-32768 to 65535, or 0x0000 to 0xFFFF")->required();

  auto* set = app.add_subcommand("set", "set a board's configuration, DFU pin or texts");
  std::string config, driverVersion, firmwareVersion, firmwareText2;
  int dfuPin = 0;
  set->add_option("SERIAL", serial)->required();
  // The option pointers are kept so that, after parsing, count() can tell an option that was given
  // from one left at its default.
  auto* configOpt = set->add_option("--config", config, "the 20 configuration bytes as 40 hex digits");
  auto* pinOpt = set->add_option("--dfu-pin", dfuPin, "DFU pin level 0 to 255");
  auto* dvOpt = set->add_option("--driver-version", driverVersion, "driver version text, up to 50 bytes");
  auto* fwOpt = set->add_option("--firmware-version", firmwareVersion, "firmware version text, up to 50 bytes");
  auto* fw2Opt = set->add_option("--firmware-text2", firmwareText2, "second firmware text, up to 50 bytes");
  bool textsHex = false;
  set->add_flag("--hex", textsHex, "the texts are given as hex digit pairs: any bytes, UTF-8 or not");

  auto* trigger = app.add_subcommand("trigger", "fire the board's trigger input");
  trigger->add_option("SERIAL", serial)->required();

  auto* fault = app.add_subcommand("fault", "inject a fault");
  std::string faultCode;
  long long count = 1, ms = 0;
  fault->add_option("SERIAL", serial)->required();
  fault->add_option("KIND", kind,
                    "fail, bad-group, no-reply, write-pending, write-zero, refuse-open, vanish, unknown "
                    "(answered \"invalid function\", by default the waiting FIFO read: an older driver), or clear")
      ->required();
  auto* codeOpt = fault->add_option("--code", faultCode, "only requests of this control code (hex)");
  auto* countOpt = fault->add_option("--count", count, "the next N matching requests (0: until cleared; default 1)");
  auto* msOpt = fault->add_option("--ms", ms, "write-pending/write-zero: completes after MS milliseconds");

  auto* stats = app.add_subcommand("stats", "a board's requests, writes, FIFO and sampling state");
  stats->add_option("SERIAL", serial)->required();
  stats->add_flag("--json", asJson);

  // Runs before parsing because any argument may end up as a string in the request. The number
  // printed counts from 1, the program name excluded.
  for (int i = 1; i < argc; ++i) {
    if (!valid_utf8(argv[i])) {
      std::cerr << "kavrix-sim: argument " << i << " is not valid UTF-8\n";
      return 2;
    }
  }
  // Catches a mistyped command early, to name it in the message. Arguments starting with a dash,
  // such as --help, and an empty command line are left to CLI11.
  if (argc > 1 && argv[1][0] != '-') {
    bool known = false;
    // With a filter, get_subcommands() returns the registered subcommands that pass it; without
    // one, as after parsing, it returns those found on the command line.
    for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) known |= sub->get_name() == argv[1];
    if (!known) {
      std::cerr << "kavrix-sim: unknown command '" << argv[1] << "' (try --help)\n";
      return 2;
    }
  }
  try {
    // CallForHelp derives from ParseError, so it has to be caught first; otherwise --help would
    // end as a usage error with status 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "kavrix-sim: " << e.what() << "\n";
    return 2;
  }

  CLI::App* cmd = app.get_subcommands().front();
  req["cmd"] = cmd->get_name();
  if (cmd != list) req["serial"] = serial;
  if (cmd == plug) {
    // An empty id means the option was not given; the key is then left out and the choice is the
    // simulator's.
    if (!vid.empty()) req["vid"] = vid;
    if (!pid.empty()) req["pid"] = pid;
    req["lowerCase"] = lower;
  } else if (cmd == signal) {
    // update() merges these keys into the request, so cmd and serial set above stay.
    req.update({{"channel", channel}, {"kind", kind}, {"amplitude", amplitude}, {"frequency", frequency},
                {"offset", offset}});
  } else if (cmd == codeCmd) {
    req.update({{"channel", channel}, {"code", code}});
  } else if (cmd == set) {
    // Only what was given is sent. The value alone could not show this: --dfu-pin 0 equals the
    // variable's initial value but is a real request.
    if (configOpt->count() != 0) req["config"] = config;
    if (pinOpt->count() != 0) req["dfuPin"] = dfuPin;
    if (dvOpt->count() != 0) req["driverVersion"] = driverVersion;
    if (fwOpt->count() != 0) req["firmwareVersion"] = firmwareVersion;
    if (fw2Opt->count() != 0) req["firmwareText2"] = firmwareText2;
    if (textsHex) req["textsHex"] = true;
  } else if (cmd == fault) {
    req["kind"] = kind;
    if (codeOpt->count() != 0) req["code"] = faultCode;
    // An explicit --count 0 is sent, as it differs in meaning from leaving the option out.
    if (countOpt->count() != 0) req["count"] = count;
    if (msOpt->count() != 0) req["ms"] = ms;
  }

  json reply;
  try {
    reply = kavrix::sim::control_request(kavrix::proto::runtime_dir() + "/" + std::string(kavrix::proto::kSimSocketName), req);
  } catch (const kavrix::sim::ControlUnreachable& e) {
    std::cerr << "kavrix-sim: " << e.what() << "\n";
    return 3;
  }
  // A reply without "ok" counts as a refusal.
  if (!reply.value("ok", false)) {
    std::cerr << "kavrix-sim: " << reply.value("error", std::string("request refused")) << "\n";
    return 1;
  }
  try {
    // Commands other than list, stats and plug print nothing on success; their exit status is the
    // answer.
    if (cmd == list) {
      if (asJson) std::cout << reply["devices"].dump() << "\n";
      else print_list(reply["devices"]);
    } else if (cmd == stats) {
      if (asJson) std::cout << reply["stats"].dump() << "\n";
      else print_stats(reply["stats"]);
    } else if (cmd == plug) {
      // If the reply has no path, operator[] yields null and get() throws, which ends in status 3
      // below even though the simulator had accepted the request.
      std::cout << reply["path"].get<std::string>() << "\n";
    }
  } catch (const json::exception&) {
    std::cerr << "kavrix-sim: the simulator's reply lacks its data\n";
    return 3;
  }
  return 0;
}
