// The drawing surface: grid, eight traces, trigger marks, cursors and the
// loss marks on the time axis, painted from a ready Frame (no data is
// touched while painting).
#pragma once

#include <QColor>
#include <QImage>
#include <QStaticText>
#include <QWidget>
#include <array>
#include <optional>
#include <vector>

#include "sweep.hpp"

namespace kavrix::scope {

struct TraceStyle {
  bool on = true;
  QColor colour;
  double voltsPerDiv = 1.0;
  double offsetV = 0.0;  // added to the signal before scaling
  bool operator==(const TraceStyle&) const = default;
};
using TraceStyles = std::array<TraceStyle, kChannels>;

// A text on the graticule: the scale of each trace and of the time base,
// and the time and volts at the divisions.
struct GridLabel {
  QString text;
  QRectF box;  // where it is drawn, in the view's pixels
  QColor colour;
};

class ScopeView : public QWidget {
  Q_OBJECT
 public:
  explicit ScopeView(QWidget* parent = nullptr);

  void show_frame(Frame frame, const TraceStyles& styles, const SweepSettings& sweep);
  const Frame& frame() const { return frame_; }
  // Pixel row of `volts` on channel ch.
  double y_of(int ch, double volts) const;
  // What the graticule's labels say and where: one per trace shown
  // ("AN1  2 V/div"), the time base ("5 ms/div"), the time at each
  // vertical division (0 at the trigger, or at the right edge when
  // rolling), and the volts at each horizontal one for the trigger's trace
  // (the first trace shown when that one is off), in its colour.
  std::vector<GridLabel> grid_labels() const;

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
  // Writes each column's span straight into the canvas: a painter's line
  // per column costs many times the pixels it sets.
  void draw_coarse(QImage& canvas) const;
  void draw_fine(QPainter& p, int ch) const;
  void draw_marks(QPainter& p) const;
  void draw_labels(QPainter& p) const;
  // The x of time 0 on the axis.
  double time_origin_x() const;

  // The labels, and their shaped texts, kept while what they say holds.
  const std::vector<GridLabel>& labels() const;
  struct LabelKey {
    QSize size;
    TraceStyles styles{};
    double secondsPerDiv = 0, origin = 0;
    int triggerChannel = 0;
    bool operator==(const LabelKey&) const = default;
  };

  QImage canvas_;  // the frame, drawn here and copied to the screen at once
  QImage grid_;    // background, graticule and labels for gridKey_
  std::optional<LabelKey> gridKey_;
  mutable std::optional<LabelKey> labelKey_;
  mutable std::vector<GridLabel> labels_;
  mutable std::vector<QStaticText> labelTexts_;
  Frame frame_;
  TraceStyles styles_{};
  SweepSettings sweep_;
  int dragging_ = -1;
};

}  // namespace kavrix::scope
