// Settings onto the configuration record: the period rule, the limits, and
// the fields left alone.
#include <gtest/gtest.h>

#include <cstring>

#include "kavrix/acq/error.hpp"
#include "kavrix/acq/settings.hpp"

namespace kavrix::acq {
namespace {

// Fills the record's first 20 bytes in memory order from hex, so 16-bit fields read little-endian:
// "e803" is 1000. The string must hold at least 40 digits, as its length is not checked.
ADCConfig record_from(const char* hex) {
  ADCConfig c{};
  unsigned char* b = reinterpret_cast<unsigned char*>(&c);
  for (int i = 0; i < 20; ++i) std::sscanf(hex + 2 * i, "%2hhx", &b[i]);
  return c;
}

TEST(Settings, RateBecomesTheNearestPeriodInMicrosecondsElseMilliseconds) {
  struct Row {
    const char* rate;
    int oversampling;
    unsigned unit, period;
    double actual;
  };
  // The period is a 16-bit count, so the unit changes between 15.26 and 15.25 Hz: 1e6 / 15.26
  // rounds to 65531 us and fits, while 1e6 / 15.25 is about 65574 and does not, giving 66 ms. The
  // last column is the rate of the rounded period, not the one asked for: 3k becomes 333 us, about
  // 3003 Hz.
  const Row rows[] = {
      {"200k", 1, 0, 5, 200000},      {"10k", 1, 0, 100, 10000},     {"3k", 1, 0, 333, 1e6 / 333},
      {"3125", 64, 0, 320, 3125},     {"15.26", 1, 0, 65531, 1e6 / 65531}, {"15.25", 1, 1, 66, 1e3 / 66},
      {"2", 1, 1, 500, 2},            {"0.0153", 1, 1, 65359, 1e3 / 65359}, {"1M", 1, 0, 0, 0},
  };
  for (const Row& r : rows) {
    Settings s;
    s.set("oversampling", std::to_string(r.oversampling));
    // Refused by set() itself, so this row's expected values are never read.
    if (std::string(r.rate) == "1M") {
      EXPECT_THROW(s.set("rate", r.rate), Error);
      continue;
    }
    s.set("rate", r.rate);
    const ADCConfig c = apply(s, record_from("1001000000000000e80300000000000000000000"));
    EXPECT_EQ(ADC_GET(&c, PERIODUNIT), r.unit) << r.rate;
    EXPECT_EQ(c.SamplePeriod, r.period) << r.rate;
    EXPECT_NEAR(describe(c).rateHz, r.actual, 1e-9) << r.rate;
  }
}

TEST(Settings, ARateAboveTheConverterLimitNamesTheLimit) {
  const std::pair<int, const char*> cases[] = {{1, "200000 Hz"}, {4, "50000 Hz"}, {64, "3125 Hz"}};
  for (const auto& [over, limit] : cases) {
    Settings s;
    s.oversampling = over;
    // Written to the field directly, past set(), so that apply() must do the refusing. One percent
    // over the limit: 50500 Hz at oversampling 4.
    s.rateHz = 200000.0 / over * 1.01;
    try {
      apply(s, ADCConfig{});
      ADD_FAILURE() << "accepted " << *s.rateHz;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::BadSetting);
      EXPECT_NE(std::string(e.what()).find(limit), std::string::npos) << e.what();
    }
  }
  Settings slow;
  // 100 s is 100000 ms, too long for 16 bits even in the coarser unit.
  slow.rateHz = 0.01;
  EXPECT_THROW(apply(slow, ADCConfig{}), Error);
}

TEST(Settings, OnlyNamedFieldsChangeAndRunningIsNeverSent) {
  // Reserved bytes and bits set everywhere, Running set, range 10 V.
  const ADCConfig base = record_from("d881abcd02223344e8035a5a9988776607000000");
  Settings none;
  // With nothing set, only the Running bit may go: the second byte turns from 81 to 01.
  EXPECT_EQ(config_hex(apply(none, base)), "d801abcd02223344e8035a5a9988776607000000");
  Settings s;
  s.set("mode", "level+periodic");
  s.set("edge", "both");
  s.set("compare-cond", "le");
  s.set("compare-channel", "8");
  s.set("range", "5");
  // Scaled by the new range, not the base record's 10 V, which would give -8192.
  s.set("compare-level", "-2.5");
  const ADCConfig c = apply(s, base);
  // Option: range bit cleared, reserved bits 3, 6, 7 kept. Trigger: mode 3,
  // edge 2, cond 1. Channel 7. Level -2.5 V of 5 V = -16384 = 0xC000.
  EXPECT_EQ(config_hex(c), "c81babcd07223344e80300c09988776607000000");
  const Described d = describe(c);
  EXPECT_EQ(d.mode, SampleMode::LevelPeriodic);
  EXPECT_EQ(d.compareChannel, 8);
  EXPECT_DOUBLE_EQ(d.compareLevelV, -2.5);
  EXPECT_DOUBLE_EQ(d.voltsPerCode, 5.0 / 32768);
}

TEST(Settings, TextFormsOutsideTheirRangeAreRefused) {
  // NaN compares false with every bound, so a plain below-or-above test would let it through.
  const std::pair<const char*, const char*> bad[] = {
      {"rate", "fast"}, {"rate", "-5"},         {"rate", "nan"},          {"range", "7"},
      {"oversampling", "3"}, {"oversampling", "128"}, {"mode", "manual"},  {"edge", "up"},
      {"compare-channel", "0"}, {"compare-level", "11"}, {"compare-cond", "gt"},
  };
  for (const auto& [name, text] : bad) EXPECT_THROW(check_setting(name, text), Error) << name << " " << text;
  Settings s;
  s.set("rate", "2.5k");
  EXPECT_DOUBLE_EQ(*s.rateHz, 2500);
}

}  // namespace
}  // namespace kavrix::acq
