/*
 * Turns a board's configuration and the length asked for into a capture plan, then the plan and
 * the board into the metadata a recording carries. A rate of 0 stands for io mode throughout,
 * where seconds cannot be turned into a count.
 */
#include "kavrix/acq/capture_plan.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kavrix/acq/board.hpp"
#include "kavrix/acq/boards.hpp"
#include "kavrix/acq/error.hpp"
#include "kavrix/acq/settings.hpp"

namespace kavrix::acq {

std::optional<uint64_t> capture_span(std::optional<double> seconds, std::optional<uint64_t> samples, double rateHz) {
  // Seconds win over a sample count when the rate is known: 0.25 s at 1000 Hz gives 250, and
  // 0.0001 s rounds to 0 and is raised to 1.
  if (seconds && rateHz > 0) return std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(*seconds * rateHz)));
  return samples;
}

CapturePlan plan_capture(const std::string& serial, const ADCConfig& current, std::optional<double> seconds,
                         std::optional<uint64_t> samples, std::string_view oversamplingHint) {
  const Described d = describe(current);
  if (d.oversampling == 0)
    throw Error(ErrorKind::BadSetting,
                "board " + serial + ": its oversampling select is invalid" + std::string(oversamplingHint));
  CapturePlan p;
  p.rateHz = d.mode == SampleMode::Io ? 0 : d.rateHz;
  p.voltsPerCode = d.voltsPerCode;
  p.rangeV = d.rangeV;
  p.oversampling = d.oversampling;
  p.samples = capture_span(seconds, samples, p.rateHz);
  p.config = current;
  // SampleCount has 32 bits: a span of 5000000000, or none, leaves 0 there, while p.samples keeps
  // the full count.
  p.config.SampleCount = p.samples && *p.samples <= UINT32_MAX ? static_cast<uint32_t>(*p.samples) : 0;
  return p;
}

BoardMeta capture_meta(const Board& board, const CapturePlan& plan, std::vector<int> channels) {
  BoardMeta m;
  m.serial = board.serial();
  m.rateHz = plan.rateHz;
  m.voltsPerCode = plan.voltsPerCode;
  m.rangeV = plan.rangeV;
  m.oversampling = plan.oversampling;
  m.channels = std::move(channels);
  m.requested = plan.samples.value_or(0);  // a wall-time limit (io mode) asks for no count
  m.libraryVersion = library_version();
  m.driverVersion = board.version(1);
  m.firmwareVersion = board.version(2);
  static_assert(sizeof plan.config == sizeof m.config);
  std::memcpy(m.config.data(), &plan.config, sizeof plan.config);
  return m;
}

}  // namespace kavrix::acq
