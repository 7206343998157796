// The drawing surface: grid, eight traces, trigger marks, cursors and the
// loss marks on the time axis, painted from a ready Frame (no data is
// touched while painting).
#pragma once

#include <QColor>
#include <QWidget>
#include <array>

#include "sweep.hpp"

namespace kavrix::scope {

struct TraceStyle {
  bool on = true;
  QColor colour;
  double voltsPerDiv = 1.0;
  double offsetV = 0.0;  // added to the signal before scaling
};
using TraceStyles = std::array<TraceStyle, kChannels>;

class ScopeView : public QWidget {
  Q_OBJECT
 public:
  explicit ScopeView(QWidget* parent = nullptr);

  void show_frame(Frame frame, const TraceStyles& styles, const SweepSettings& sweep);
  const Frame& frame() const { return frame_; }
  // Pixel row of `volts` on channel ch.
  double y_of(int ch, double volts) const;

 signals:
  // The user dragged cursor c to this fraction of the width.
  void cursorMoved(int c, double fraction);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent*) override;

 private:
  void draw_grid(QPainter& p) const;
  void draw_coarse(QPainter& p, int ch) const;
  void draw_fine(QPainter& p, int ch) const;
  void draw_marks(QPainter& p) const;

  Frame frame_;
  TraceStyles styles_{};
  SweepSettings sweep_;
  int dragging_ = -1;
};

}  // namespace kavrix::scope
