/*
 * Turns the panel's texts and selections into an ADCConfig. The three numbers are parsed and
 * range-checked before the copy is touched, so the caller gets either a complete record or the
 * first field that does not fit, never a partly changed one.
 */
#include "config_fields.hpp"

#include <limits>

namespace velmar {

std::int64_t ParseDecimal(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    // Tests before multiplying, so the sum cannot overflow. With value 922337203685477580, digit 7
    // gives exactly kMax, while digit 8 saturates; once there, further digits keep it at kMax.
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return negative ? -value : value;
}

namespace {

struct NumberField {
  const char* label;
  std::uint32_t max;
};

constexpr NumberField kCompareLevel{"比较电平", 0xFFFFu};
constexpr NumberField kSampleCount{"采样次数", 0xFFFFFFFFu};
constexpr NumberField kSamplePeriod{"采样周期", 0xFFFFu};

bool InRange(std::int64_t v, const NumberField& f) { return v >= 0 && v <= std::int64_t{f.max}; }

}  // namespace

std::variant<ADCConfig, OutOfRange> BuildConfig(const ADCConfig& copy, const PanelSelections& sel,
                                                const PanelNumbers& numbers) {
  const std::int64_t level = ParseDecimal(numbers.compareLevel);
  const std::int64_t count = ParseDecimal(numbers.sampleCount);
  const std::int64_t period = ParseDecimal(numbers.samplePeriod);
  // Checked in this order, so with several bad numbers only the first is reported.
  for (auto [value, field] : {std::pair{level, kCompareLevel}, {count, kSampleCount}, {period, kSamplePeriod}})
    if (!InRange(value, field)) return OutOfRange{field.label, field.max};

  ADCConfig c = copy;
  // Selections of -1 are skipped here and below, leaving the copied value.
  if (sel.compareChannel >= 0) c.CompareChannel = static_cast<std::uint8_t>(sel.compareChannel);
  if (sel.compareCond >= 0) ADC_SET(&c, COMPARECOND, sel.compareCond != 0 ? 1u : 0u);
  c.CompareLevel = static_cast<std::uint16_t>(level);
  c.SampleCount = static_cast<std::uint32_t>(count);
  c.SamplePeriod = static_cast<std::uint16_t>(period);

  if (sel.periodUnit >= 0) ADC_SET(&c, PERIODUNIT, static_cast<unsigned>(sel.periodUnit));
  if (sel.voltRange >= 0) ADC_SET(&c, VOLTRANGE, static_cast<unsigned>(sel.voltRange));
  if (sel.osiSelect >= 0) ADC_SET(&c, OSISELECT, static_cast<unsigned>(sel.osiSelect));

  // Keeps bits 0 to 4, for example 0xE5 becomes 0x05, before the selections are written.
  c.Trigger &= 0x1F;  // reserved bits 5, 6 and Running go out as 0
  if (sel.sampleMode >= 0) ADC_SET(&c, SAMPLEMODE, static_cast<unsigned>(sel.sampleMode));
  if (sel.triggerEdge >= 0) ADC_SET(&c, TRIGGEREDGE, static_cast<unsigned>(sel.triggerEdge));
  return c;
}

}  // namespace velmar
