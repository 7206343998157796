// Which conversions a frame shows, and what it draws of them: roll mode
// (the newest at the right edge) or a triggered sweep (an edge at the
// trigger position), taken from the capture with its lock held only while
// the columns are extracted.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <vector>

#include "acquisition.hpp"
#include "decimate.hpp"
#include "measure.hpp"
#include "trigger.hpp"

namespace kavrix::scope {

enum class SweepMode { Roll, Auto, Normal };
inline constexpr int kDivisionsX = 10;
inline constexpr int kDivisionsY = 8;
// Conversions measured in one frame at most (a window's whole, or a slice of it).
inline constexpr uint64_t kMeasureSlice = 1u << 15;

struct SweepSettings {
  double secondsPerDiv = 1e-3;
  SweepMode mode = SweepMode::Auto;
  int triggerChannel = 0;   // 0 = AN1
  double triggerLevelV = 0;
  Slope slope = Slope::Rising;
  double pretrigger = 0.5;  // trigger position as a fraction of the width from the left
  std::array<double, 2> cursors{0.25, 0.75};  // fractions of the width
  int columns = 1000;
  bool operator==(const SweepSettings&) const = default;
};

enum class FrameState { Empty, Roll, Triggered, AutoUntriggered, Waiting };

struct Frame {
  FrameState state = FrameState::Empty;
  Grid grid;
  uint64_t window = 0;            // conversions across the width
  std::vector<Extents> columns;   // coarse grids
  std::vector<Point> points;      // fine grids
  std::vector<acq::Loss> holes;   // in the window
  std::optional<uint64_t> trigger;
  Measurements measurements{};
  std::array<std::array<std::optional<double>, kChannels>, 2> cursorVolts{};  // [cursor][channel]
  std::array<double, 2> cursorSeconds{};  // from the trigger, or from the right edge in roll mode
  double rateHz = 0, voltsPerCode = 0;
  uint64_t firstIndex = 0;       // the capture's first index
  // Seconds of index i on the time axis (0 at the trigger, or at the right edge).
  double seconds_of(double i) const;
};

class Sweeper {
 public:
  using Clock = std::chrono::steady_clock;
  // The next frame from `capture` (null: an empty frame).
  Frame next(const std::shared_ptr<Capture>& capture, const SweepSettings& s, Clock::time_point now);
  // A new trigger was found by the last next() (for single shots).
  bool fresh_trigger() const { return fresh_; }
  // Forgets the trigger (re-arms).
  void rearm() { last_.reset(); }

 private:
  std::weak_ptr<const Capture> capture_;  // the capture of the last frame
  SweepSettings settings_;
  uint64_t scanned_ = 0;
  std::optional<uint64_t> last_;
  Clock::time_point lastTime_{};
  bool fresh_ = false;
  Measurements measured_{};
  Measurer measurer_;
  bool passDone_ = false;
  uint64_t measuredStart_ = UINT64_MAX;  // the window the last pass began on; none yet
  std::size_t measuredHoles_ = 0;
};

}  // namespace kavrix::scope
