#pragma once

#include <KavrixIO.h>

#include <cstdint>
#include <string_view>
#include <variant>

// Building an ADCConfig from what the settings panel shows.
namespace velmar {

// Current selection of each combo box, -1 when the box has none.
struct PanelSelections {
  int periodUnit = -1;      // 1008
  int sampleMode = -1;      // 1009
  int triggerEdge = -1;     // 1010
  int voltRange = -1;       // 1011
  int osiSelect = -1;       // 1012
  int compareChannel = -1;  // 1017
  int compareCond = -1;     // 1018
};

// The edit boxes' texts, UTF-8.
struct PanelNumbers {
  std::string_view compareLevel;  // 1005
  std::string_view sampleCount;   // 1006
  std::string_view samplePeriod;  // 1007
};

// A number the operator entered that does not fit its field.
struct OutOfRange {
  const char* field;  // the field's label, UTF-8
  std::uint32_t max;
};

// The edit box text as a decimal integer: leading white space skipped, one
// sign, digits up to the first other character; no digits read as 0. Values
// beyond the 64-bit range saturate, so that they are out of every field's range.
std::int64_t ParseDecimal(std::string_view text);

// The record that Set sends: the copy with every field that the panel holds
// a value for replaced. A combo box without a selection leaves its field as
// the copy has it; reserved bytes and bits 3, 6, 7 of the option byte are
// kept; trigger bits 5 to 7 (and so Running) go out as 0. A number outside
// its field refuses the whole record.
std::variant<ADCConfig, OutOfRange> BuildConfig(const ADCConfig& copy, const PanelSelections& sel,
                                                const PanelNumbers& numbers);

}  // namespace velmar
