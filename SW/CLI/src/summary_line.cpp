/*
 * Builds the one-line result of a board's part, with the loss total first and then its split by
 * cause.
 */
#include "summary_line.hpp"

namespace kavrix::cli {

std::string summary_line(const std::string& serial, uint64_t rows, std::string_view done,
                         const std::array<uint64_t, acq::kLossCauses>& lost, const std::vector<std::string>& more) {
  std::string line = serial + ": " + std::to_string(rows) + " conversions " + std::string(done) + ", " +
                     std::to_string(acq::total_lost(lost)) + " lost";
  // Opens the bracket once, then turns into the separator: losses 1, 0, 2 give " (fifo 1, recorder
  // 0, transport 2)".
  std::string_view open = " (";
  for (int c = 0; c < acq::kLossCauses; ++c) {
    line += std::string(open) + std::string(acq::cause_name(static_cast<acq::LossCause>(c))) + " " +
            std::to_string(lost[static_cast<std::size_t>(c)]);
    open = ", ";
  }
  line += ")";
  for (const auto& m : more) line += ", " + m;
  return line;
}

}  // namespace kavrix::cli
