#pragma once

#include <array>
#include <cstdint>
#include <string>

// The texts that the sample view and the receive log show, as UTF-8.
namespace velmar {

// The input range in volts for the configuration's VoltRange bit.
float RangeVolts(unsigned voltRange);

// A converter code (16-bit two's complement) in volts: range * code / 32768,
// computed in single precision (exact: the product fits in 24 bits).
float CodeToVolts(std::uint16_t code, float range);

// One sample-view line: "%08d    " with the line number, "% 2.6f    " for
// each of AN1 to AN8, then "\n".
std::string FormatSampleLine(std::uint32_t lineNumber, const std::array<std::uint16_t, 8>& codes, float range);

// One receive-log line: "%2d:%2d:%2d  收到%d bytes\n".
std::string FormatReceiveLine(int hour, int minute, int second, std::uint32_t bytes);

}  // namespace velmar
