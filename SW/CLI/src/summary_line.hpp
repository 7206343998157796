// The line a board's part ends with on stderr: record, record --from and
// publish, one per board.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kavrix/acq/block.hpp"

namespace kavrix::cli {

// "SERIAL: N conversions DONE, L lost (fifo F, recorder R, transport T)",
// then each of `more` after ", " (the rate, the file, the run, how it ended).
std::string summary_line(const std::string& serial, uint64_t rows, std::string_view done,
                         const std::array<uint64_t, acq::kLossCauses>& lost, const std::vector<std::string>& more);

}  // namespace kavrix::cli
