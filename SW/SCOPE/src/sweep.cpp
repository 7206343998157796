#include "sweep.hpp"

#include <cmath>

namespace kavrix::scope {

double Frame::seconds_of(double i) const {
  if (rateHz <= 0) return 0;
  const double origin = trigger ? static_cast<double>(*trigger) : grid.start + static_cast<double>(window);
  return (i - origin) / rateHz;
}

Frame Sweeper::next(const std::shared_ptr<Capture>& capture, const SweepSettings& s, Clock::time_point now) {
  Frame f;
  fresh_ = false;
  if (!capture || capture->rateHz <= 0) return f;
  // By owner, not address: the weak pointer keeps the old control block, so
  // a new capture made where a freed one was is still told apart.
  const bool other = capture_.owner_before(capture) || capture.owner_before(capture_);
  const bool retune = other || s.mode != settings_.mode ||
                      s.triggerChannel != settings_.triggerChannel || s.triggerLevelV != settings_.triggerLevelV ||
                      s.slope != settings_.slope || s.secondsPerDiv != settings_.secondsPerDiv ||
                      s.pretrigger != settings_.pretrigger;
  if (other) measuredStart_ = UINT64_MAX;
  capture_ = capture;
  settings_ = s;
  f.rateHz = capture->rateHz;
  f.voltsPerCode = capture->voltsPerCode;
  f.firstIndex = capture->history.first();
  const auto n = static_cast<uint64_t>(std::max(2.0, std::round(kDivisionsX * s.secondsPerDiv * capture->rateHz)));
  f.window = n;
  const int columns = std::max(s.columns, 1);

  std::lock_guard lock(capture->mutex);
  const History& h = capture->history;
  const uint64_t end = h.end();
  double start = static_cast<double>(end) - static_cast<double>(n);
  f.state = FrameState::Roll;
  if (s.mode != SweepMode::Roll) {
    const auto pre = static_cast<uint64_t>(std::llround(s.pretrigger * static_cast<double>(n)));
    const uint64_t post = n - std::min(pre, n);
    if (retune) {
      last_.reset();
      lastTime_ = now;
      scanned_ = end > post + n ? end - post - n : 0;
    }
    if (end > post) {
      const uint64_t limit = end - post;  // the newest edge whose sweep is complete
      TriggerSetting trigger{s.triggerChannel, 0, s.slope};
      const double code = std::round(s.triggerLevelV / capture->voltsPerCode);
      trigger.level = static_cast<int16_t>(std::clamp(code, -32768.0, 32767.0));
      // An edge counts once its pre-trigger part has been captured too.
      if (auto edge = newest_edge(h, trigger, std::max(scanned_, h.begin() + pre), limit + 1)) {
        last_ = *edge;
        lastTime_ = now;
        fresh_ = true;
      }
      scanned_ = std::max(scanned_, limit + 1);
    }
    if (last_ && *last_ >= h.begin()) {
      f.trigger = last_;
      start = static_cast<double>(*last_) - static_cast<double>(pre);
      f.state = FrameState::Triggered;
    } else {
      const auto waited = std::chrono::duration<double>(now - lastTime_).count();
      const bool autoRoll = s.mode == SweepMode::Auto && waited > std::max(0.2, 2 * kDivisionsX * s.secondsPerDiv);
      f.state = autoRoll ? FrameState::AutoUntriggered : FrameState::Waiting;
      if (!autoRoll) {
        f.grid = {start, static_cast<double>(n) / columns, columns};
        return f;
      }
    }
  }
  f.grid = {start, static_cast<double>(n) / columns, columns};
  if (f.grid.fine())
    f.points = fine_points(h, f.grid);
  else
    f.columns = column_extents(h, f.grid);
  const uint64_t a = f.grid.column_first(0), b = f.grid.column_first(columns);
  f.holes = h.holes(a, b);
  // A window of up to kMeasureSlice conversions is measured every frame.
  // A longer one is measured a slice a frame, pass after pass while it
  // moves; a hole that comes or goes blanks the frequency at once and
  // starts a new pass.
  if (n <= kMeasureSlice) {
    measured_ = measure(h, a, b, capture->rateHz, capture->voltsPerCode);
    measuredStart_ = UINT64_MAX;  // a longer window starts its own pass
  } else {
    const bool holesChanged = f.holes.size() != measuredHoles_;
    if (holesChanged)
      for (auto& m : measured_) m.frequency.reset();
    if (holesChanged || measuredStart_ == UINT64_MAX || (measurer_.done() && a != measuredStart_)) {
      measurer_.start(h, a, b, capture->rateHz, capture->voltsPerCode);
      measuredStart_ = a;
      passDone_ = false;
    }
    if (!passDone_ && measurer_.advance(h, kMeasureSlice)) {
      measured_ = measurer_.result();
      passDone_ = true;
    }
  }
  measuredHoles_ = f.holes.size();
  f.measurements = measured_;
  for (int c = 0; c < 2; ++c) {
    const double at = start + s.cursors[c] * static_cast<double>(n);
    f.cursorSeconds[c] = f.seconds_of(at);
    const double i = std::round(at);
    if (i < 0) continue;
    const auto idx = static_cast<uint64_t>(i);
    if (!h.stored(idx)) continue;
    for (int ch = 0; ch < kChannels; ++ch) f.cursorVolts[c][ch] = h.code(idx, ch) * capture->voltsPerCode;
  }
  return f;
}

}  // namespace kavrix::scope
