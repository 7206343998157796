// The history's memory budget: MemAvailable read from hostile text, and the
// longest history offered really fits while one second more does not.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "history.hpp"
#include "memory_budget.hpp"

namespace kavrix::scope {
namespace {

TEST(MemoryBudget, MemAvailableIsReadFromItsOwnLineOnly) {
  const struct {
    const char* name;
    std::string text;
    std::optional<uint64_t> bytes;
  } cases[] = {
      {"among others", "MemTotal:       16318412 kB\nMemFree:  1 kB\nMemAvailable:   12000000 kB\nBuffers: 2 kB\n",
       uint64_t{12000000} * 1024},
      {"last line, no newline", "MemAvailable: 7 kB", uint64_t{7} * 1024},
      {"missing", "MemTotal: 16318412 kB\nMemFree: 1 kB\n", std::nullopt},
      {"not at a line's start", "XMemAvailable: 5 kB\n", std::nullopt},
      {"the real one after a look-alike", "XMemAvailable: 5 kB\nMemAvailable: 6 kB\n", uint64_t{6} * 1024},
      {"no digits", "MemAvailable:  kB\n", std::nullopt},
      {"not a number", "MemAvailable: 12x4 kB\n", std::nullopt},
      {"negative", "MemAvailable: -5 kB\n", std::nullopt},
      {"another unit", "MemAvailable: 5 MB\n", std::nullopt},
      {"no unit", "MemAvailable: 5\n", std::nullopt},
      {"beyond 64 bits once in bytes", "MemAvailable: 99999999999999999999 kB\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_mem_available(c.text), c.bytes) << c.name;
  // This machine's own, if it has one, parses.
  EXPECT_GT(read_mem_available().value_or(1), 0u);
}

TEST(MemoryBudget, TheLongestHistoryOfferedFitsAndOneSecondMoreDoesNot) {
  const auto bytes = [](double rate, uint64_t seconds) {
    return History::bytes_for(*history_conversions(rate, static_cast<double>(seconds)));
  };
  for (const double rate : {1e3, 1e4, 1e5})
    for (const uint64_t budget : {uint64_t{1} << 20, uint64_t{8} << 20, uint64_t{3} << 30}) {
      const HistoryFit fit = fit_history(rate, 100, budget);
      SCOPED_TRACE(testing::Message() << rate << " S/s, " << budget << " bytes");
      EXPECT_EQ(fit.budget, budget);
      EXPECT_EQ(fit.bytes, bytes(rate, 100));
      EXPECT_EQ(fit.fits, fit.bytes <= budget);
      // At least 16 bytes of codes per conversion, and the pyramid adds less than 8.
      EXPECT_GE(fit.bytes, uint64_t(rate * 100 * 16));
      EXPECT_LT(fit.bytes, uint64_t(rate * 100 * 24 * 17 / 16));
      if (fit.largestSeconds > 0) {
        EXPECT_LE(bytes(rate, fit.largestSeconds), budget);
      }
      EXPECT_GT(bytes(rate, fit.largestSeconds + 1), budget);
    }
  // What no memory holds is refused whole, without arithmetic that wraps.
  constexpr double kInf = std::numeric_limits<double>::infinity(), kNaN = std::numeric_limits<double>::quiet_NaN();
  for (const double seconds : {1e300, kInf, kNaN}) {
    const HistoryFit fit = fit_history(1e5, seconds, uint64_t{1} << 40);
    EXPECT_FALSE(fit.fits) << seconds;
    EXPECT_FALSE(fit_history(1e5, seconds, UINT64_MAX).fits) << seconds << " with the memory unknown";
    EXPECT_EQ(fit.bytes, UINT64_MAX) << seconds;
    EXPECT_GT(fit.largestSeconds, 0u) << seconds;
  }
  // The source given is the one asked, and half of it is the budget.
  int asked = 0;
  const HistoryFit fit = fit_history_now(1e4, 10, [&] {
    ++asked;
    return std::optional<uint64_t>(uint64_t{64} << 20);
  });
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(fit.budget, uint64_t{32} << 20);
  EXPECT_TRUE(fit.fits);
}

}  // namespace
}  // namespace kavrix::scope
