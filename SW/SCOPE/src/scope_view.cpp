#include "scope_view.hpp"

#include <QMouseEvent>
#include <QPainter>
#include <QPolygonF>
#include <cmath>

namespace kavrix::scope {

namespace {
constexpr int kLossStrip = 8;  // the time axis strip below the plot
const QColor kBackground(12, 12, 16);
const QColor kGrid(70, 70, 80);
const QColor kCursor(230, 230, 230);
const QColor kTrigger(255, 160, 0);
const QColor kLoss(230, 30, 30);
}  // namespace

ScopeView::ScopeView(QWidget* parent) : QWidget(parent) {
  setMinimumSize(400, 240);
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void ScopeView::show_frame(Frame frame, const TraceStyles& styles, const SweepSettings& sweep) {
  frame_ = std::move(frame);
  styles_ = styles;
  sweep_ = sweep;
  update();
}

double ScopeView::y_of(int ch, double volts) const {
  const double h = height() - kLossStrip;
  const TraceStyle& s = styles_[ch];
  return h / 2 - (volts + s.offsetV) / s.voltsPerDiv * (h / kDivisionsY);
}

void ScopeView::draw_grid(QPainter& p) const {
  const double w = width(), h = height() - kLossStrip;
  QPen pen(kGrid, 1, Qt::DotLine);
  p.setPen(pen);
  for (int i = 1; i < kDivisionsX; ++i) p.drawLine(QPointF(w * i / kDivisionsX, 0), QPointF(w * i / kDivisionsX, h));
  for (int i = 1; i < kDivisionsY; ++i) p.drawLine(QPointF(0, h * i / kDivisionsY), QPointF(w, h * i / kDivisionsY));
  p.setPen(QPen(kGrid, 1));
  p.drawRect(QRectF(0, 0, w - 1, h));
}

// One vertical line per column from its minimum to its maximum, stretched to
// meet the previous column so that a step between columns stays joined.
void ScopeView::draw_coarse(QPainter& p, int ch) const {
  QVector<QLineF> lines;
  lines.reserve(static_cast<qsizetype>(frame_.columns.size()));
  const double vpc = frame_.voltsPerCode;
  const Extent* prev = nullptr;
  for (std::size_t c = 0; c < frame_.columns.size(); ++c) {
    const Extent& e = frame_.columns[c][ch];
    if (e.empty()) {
      prev = nullptr;
      continue;
    }
    int16_t lo = e.min, hi = e.max;
    if (prev) {
      if (prev->max < lo) lo = prev->max;
      if (prev->min > hi) hi = prev->min;
    }
    const double x = static_cast<double>(c) + 0.5;
    const double y1 = y_of(ch, hi * vpc), y2 = y_of(ch, lo * vpc);
    lines.append(QLineF(x, y1, x, std::max(y2, y1 + 0.5)));
    prev = &e;
  }
  p.drawLines(lines);
}

// Segments between consecutive conversions, broken at holes, and a mark on each.
void ScopeView::draw_fine(QPainter& p, int ch) const {
  const auto& pts = frame_.points;
  QPolygonF run;
  QVector<QRectF> marks;
  const double vpc = frame_.voltsPerCode;
  for (std::size_t k = 0; k < pts.size(); ++k) {
    if (k > 0 && pts[k].index != pts[k - 1].index + 1) {
      p.drawPolyline(run);
      run.clear();
    }
    const QPointF at(frame_.grid.x_of(static_cast<double>(pts[k].index)), y_of(ch, pts[k].codes[ch] * vpc));
    run.append(at);
    marks.append(QRectF(at.x() - 2, at.y() - 2, 4, 4));
  }
  p.drawPolyline(run);
  p.drawRects(marks);
}

void ScopeView::draw_marks(QPainter& p) const {
  const double w = width(), h = height() - kLossStrip;
  // Cursors.
  p.setPen(QPen(kCursor, 1, Qt::DashLine));
  for (double c : sweep_.cursors) p.drawLine(QPointF(c * w, 0), QPointF(c * w, h));
  // Trigger position and level.
  if (frame_.trigger) {
    const double x = frame_.grid.x_of(static_cast<double>(*frame_.trigger));
    p.setPen(Qt::NoPen);
    p.setBrush(kTrigger);
    p.drawPolygon(QPolygonF({QPointF(x - 6, 0), QPointF(x + 6, 0), QPointF(x, 8)}));
    const double y = y_of(sweep_.triggerChannel, sweep_.triggerLevelV);
    p.drawPolygon(QPolygonF({QPointF(w, y - 6), QPointF(w, y + 6), QPointF(w - 8, y)}));
    p.setBrush(Qt::NoBrush);
  }
  // Every hole on the time axis, at least two pixels wide.
  for (const auto& hole : frame_.holes) {
    const double x1 = frame_.grid.x_of(static_cast<double>(hole.first) - 0.5);
    const double x2 = frame_.grid.x_of(static_cast<double>(hole.first + hole.count) - 0.5);
    const double left = std::clamp(x1, 0.0, w - 2), right = std::clamp(std::max(x2, x1 + 2), left + 2, w);
    p.fillRect(QRectF(left, h + 1, right - left, kLossStrip - 1), kLoss);
  }
}

void ScopeView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), kBackground);
  draw_grid(p);
  p.setClipRect(QRect(0, 0, width(), height() - kLossStrip));
  for (int ch = kChannels - 1; ch >= 0; --ch) {  // AN1 on top
    if (!styles_[ch].on) continue;
    p.setPen(QPen(styles_[ch].colour, 1));
    if (frame_.grid.fine())
      draw_fine(p, ch);
    else
      draw_coarse(p, ch);
  }
  p.setClipping(false);
  draw_marks(p);
}

void ScopeView::mousePressEvent(QMouseEvent* e) {
  const double x = e->position().x();
  dragging_ = -1;
  for (int c = 0; c < 2; ++c)
    if (std::abs(x - sweep_.cursors[c] * width()) <= 6) dragging_ = c;
}

void ScopeView::mouseMoveEvent(QMouseEvent* e) {
  if (dragging_ < 0) return;
  emit cursorMoved(dragging_, std::clamp(e->position().x() / width(), 0.0, 1.0));
}

void ScopeView::mouseReleaseEvent(QMouseEvent*) { dragging_ = -1; }

}  // namespace kavrix::scope
