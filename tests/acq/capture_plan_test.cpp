// A capture's plan: the span from seconds or samples, the count limit the
// board keeps, and the refusal of an oversampling select the board cannot use.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kavrix/acq/capture_plan.hpp"
#include "kavrix/acq/error.hpp"
#include "kavrix/acq/settings.hpp"

namespace kavrix::acq {
namespace {

ADCConfig periodic_at(const char* rate) {
  Settings s;
  s.set("mode", "periodic");
  s.set("rate", rate);
  return apply(s, ADCConfig{});
}

TEST(CapturePlan, SpanAndTheBoardsCountLimit) {
  struct Row {
    const char* mode;
    std::optional<double> seconds;
    std::optional<uint64_t> samples;
    std::optional<uint64_t> span;
    uint32_t limit;
  };
  const uint64_t beyond = uint64_t{UINT32_MAX} + 1;
  const Row rows[] = {
      {"periodic", 0.5, std::nullopt, 500, 500},      // seconds at the 1 kHz rate
      {"periodic", 2.0, 7, 2000, 2000},                // seconds win over samples
      {"periodic", 1e-9, std::nullopt, 1, 1},          // never an empty span
      {"periodic", std::nullopt, 42, 42, 42},
      {"periodic", std::nullopt, beyond, beyond, 0},   // beyond 32 bits: the board runs on, the reader cuts
      {"periodic", std::nullopt, std::nullopt, std::nullopt, 0},
      {"io", 3.0, std::nullopt, std::nullopt, 0},      // seconds are wall time under triggers
      {"io", 3.0, 9, 9, 9},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.mode) + " " + std::to_string(r.seconds.value_or(-1)) + " " +
                 std::to_string(r.samples.value_or(0)));
    Settings s;
    s.set("mode", r.mode);
    const ADCConfig current = apply(s, periodic_at("1k"));
    const CapturePlan p = plan_capture("KX1", current, r.seconds, r.samples, "");
    EXPECT_EQ(p.samples, r.span);
    EXPECT_EQ(p.config.SampleCount, r.limit);
    EXPECT_EQ(p.rateHz, std::string(r.mode) == "io" ? 0.0 : 1000.0);
    EXPECT_EQ(capture_span(r.seconds, r.samples, p.rateHz), r.span);
  }
}

TEST(CapturePlan, InvalidOversamplingSelectIsRefusedWithTheCallersHint) {
  ADCConfig c = periodic_at("1k");
  ADC_SET(&c, OSISELECT, 7);
  try {
    plan_capture("KX1", c, 1.0, std::nullopt, "; give --oversampling");
    ADD_FAILURE() << "accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::BadSetting);
    EXPECT_STREQ(e.what(), "board KX1: its oversampling select is invalid; give --oversampling");
  }
}

}  // namespace
}  // namespace kavrix::acq
