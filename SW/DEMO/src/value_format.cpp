/*
 * Turns converter codes and byte counts into the text lines of the two views; the caller picks the
 * range with RangeVolts, and FormatSampleLine applies it to each code through CodeToVolts.
 */
#include "value_format.hpp"

#include <cstdio>

namespace velmar {

float RangeVolts(unsigned voltRange) { return voltRange == 1 ? 10.0f : 5.0f; }

float CodeToVolts(std::uint16_t code, float range) {
  // The cast restores the sign: 0xC000 becomes -16384, which at range 5 is -2.5 V.
  const auto signedCode = static_cast<std::int16_t>(code);
  return range * static_cast<float>(signedCode) / 32768.0f;
}

std::string FormatSampleLine(std::uint32_t lineNumber, const std::array<std::uint16_t, 8>& codes, float range) {
  char field[50];
  // The line number is printed as the signed 32-bit number it always was.
  std::snprintf(field, sizeof field, "%08d    ", static_cast<int>(lineNumber));
  std::string line = field;
  for (std::uint16_t code : codes) {
    // The space flag reserves the sign's column, so 2.5 lines up with -2.5.
    std::snprintf(field, sizeof field, "% 2.6f    ", static_cast<double>(CodeToVolts(code, range)));
    line += field;
  }
  line += '\n';
  return line;
}

std::string FormatReceiveLine(int hour, int minute, int second, std::uint32_t bytes) {
  char line[200];
  std::snprintf(line, sizeof line, "%2d:%2d:%2d  收到%d bytes\n", hour, minute, second, static_cast<int>(bytes));
  return line;
}

}  // namespace velmar
