/*
 * Builds the CLI11 validators for the two length options. Each parses the text with
 * std::from_chars and returns an empty string to accept it or a message to refuse it.
 */
#include "length_args.hpp"

#include <charconv>
#include <cmath>
#include <string>

namespace kavrix::cli {

CLI::Validator samples_check() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        uint64_t v = 0;
        const char* end = text.data() + text.size();
        const auto [at, ec] = std::from_chars(text.data(), end, v);
        // from_chars stops at the first foreign character, so at != end refuses "10k", and a minus
        // sign fails for an unsigned type.
        if (text.empty() || ec != std::errc() || at != end || v < 1 || v > kMaxSamples)
          return text + " is not a whole number from 1 to 2^63";
        text = std::to_string(v);
        return {};
      },
      "1..2^63", "samples");
}

CLI::Validator duration_check() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        double v = 0;
        const char* end = text.data() + text.size();
        // The general format takes both "1.5" and "1e3".
        const auto [at, ec] = std::from_chars(text.data(), end, v, std::chars_format::general);
        if (text.empty() || ec != std::errc() || at != end || !std::isfinite(v) || !(v > 0) || v > kMaxDurationS)
          return text + " is not a number of seconds above 0 and at most a century";
        return {};
      },
      "SECONDS", "duration");
}

}  // namespace kavrix::cli
