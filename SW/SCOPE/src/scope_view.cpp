#include "scope_view.hpp"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPolygonF>
#include <climits>
#include <cmath>
#include <cstring>

#include "format.hpp"

namespace kavrix::scope {

namespace {
constexpr int kLossStrip = 8;  // the time axis strip below the plot
const QColor kBackground(12, 12, 16);
const QColor kGrid(70, 70, 80);
const QColor kCursor(230, 230, 230);
const QColor kTrigger(255, 160, 0);
const QColor kLoss(230, 30, 30);
const QColor kLabel(170, 170, 185);
constexpr double kPad = 3;  // between a label and the line it names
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

// One vertical span per column from its minimum to its maximum, stretched
// to meet the previous column so that a step between columns stays joined.
// Traces go front to back (AN1 first), and the rows a column already has
// from traces in front are not written again: eight full-scale traces
// would otherwise set every pixel of the plot several times.
void ScopeView::draw_coarse(QImage& canvas) const {
  const double vpc = frame_.voltsPerCode;
  const int plotH = canvas.height() - kLossStrip;
  const auto columns = static_cast<int>(std::min<std::size_t>(frame_.columns.size(), canvas.width()));
  uchar* const bits = canvas.bits();
  const qsizetype stride = canvas.bytesPerLine();
  std::vector<std::pair<int, int>> covered(static_cast<std::size_t>(columns), {INT_MAX, INT_MIN});
  auto fill = [&](int c, int y1, int y2, QRgb colour) {
    uchar* px = bits + y1 * stride + c * static_cast<qsizetype>(sizeof(QRgb));
    for (int y = y1; y <= y2; ++y, px += stride) *reinterpret_cast<QRgb*>(px) = colour;
  };
  for (int ch = 0; ch < kChannels; ++ch) {
    if (!styles_[ch].on) continue;
    const QRgb colour = styles_[ch].colour.rgb();
    const Extent* prev = nullptr;
    for (int c = 0; c < columns; ++c) {
      const Extent& e = frame_.columns[static_cast<std::size_t>(c)][ch];
      if (e.empty()) {
        prev = nullptr;
        continue;
      }
      int16_t lo = e.min, hi = e.max;
      if (prev) {
        if (prev->max < lo) lo = prev->max;
        if (prev->min > hi) hi = prev->min;
      }
      prev = &e;
      const double top = std::floor(y_of(ch, hi * vpc)), bottom = std::floor(y_of(ch, lo * vpc));
      if (bottom < 0 || top >= plotH) continue;
      const int y1 = static_cast<int>(std::max(top, 0.0)), y2 = static_cast<int>(std::min<double>(bottom, plotH - 1));
      auto& [ct, cb] = covered[static_cast<std::size_t>(c)];
      if (ct > cb || y2 < ct - 1 || y1 > cb + 1) {  // nothing in front, or apart from it
        fill(c, y1, y2, colour);
        if (ct > cb) ct = y1, cb = y2;
        continue;
      }
      if (y1 < ct) fill(c, y1, ct - 1, colour);
      if (y2 > cb) fill(c, cb + 1, y2, colour);
      ct = std::min(ct, y1);
      cb = std::max(cb, y2);
    }
  }
}

// Segments between consecutive conversions, broken at holes, and a mark on each.
void ScopeView::draw_fine(QPainter& p, int ch) const {
  const auto& pts = frame_.points;
  QPolygonF run;
  QVector<QRect> marks;
  const double vpc = frame_.voltsPerCode;
  for (std::size_t k = 0; k < pts.size(); ++k) {
    if (k > 0 && pts[k].index != pts[k - 1].index + 1) {
      p.drawPolyline(run);
      run.clear();
    }
    const QPointF at(frame_.grid.x_of(static_cast<double>(pts[k].index)), y_of(ch, pts[k].codes[ch] * vpc));
    run.append(at);
    marks.append(QRect(static_cast<int>(std::floor(at.x())) - 1, static_cast<int>(std::floor(at.y())) - 1, 3, 3));
  }
  p.drawPolyline(run);
  // Solid integer squares take the painter's fast fill.
  const QPen pen = p.pen();
  p.setPen(Qt::NoPen);
  p.setBrush(pen.color());
  p.drawRects(marks);
  p.setBrush(Qt::NoBrush);
  p.setPen(pen);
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

double ScopeView::time_origin_x() const {
  const double w = width();
  if (frame_.trigger) return frame_.grid.x_of(static_cast<double>(*frame_.trigger));
  // Armed and waiting: time 0 is where the trigger will sit.
  const bool rolling = sweep_.mode == SweepMode::Roll || frame_.state == FrameState::AutoUntriggered ||
                       frame_.state == FrameState::Roll;
  return rolling ? w : sweep_.pretrigger * w;
}

std::vector<GridLabel> ScopeView::grid_labels() const {
  std::vector<GridLabel> out;
  const QFontMetricsF fm(font());
  const double w = width(), h = height() - kLossStrip;
  const double lineH = fm.height();
  auto box_at = [&](const QString& text, double x, double y) {
    return QRectF(x, y, fm.horizontalAdvance(text), lineH);
  };
  // The scales along the top: each trace shown, then the time base at the right.
  double x = kPad + 2;
  int voltsChannel = -1;
  for (int ch = 0; ch < kChannels; ++ch) {
    if (!styles_[ch].on) continue;
    if (voltsChannel < 0 || ch == sweep_.triggerChannel) voltsChannel = ch;
    const QString text = QStringLiteral("AN%1  %2").arg(ch + 1).arg(
        tr("%1/div").arg(format_step(styles_[ch].voltsPerDiv, QStringLiteral("V"))));
    out.push_back({text, box_at(text, x, kPad), styles_[ch].colour});
    x += fm.horizontalAdvance(text) + 4 * kPad;
  }
  const QString base = tr("%1/div").arg(format_step(sweep_.secondsPerDiv, QStringLiteral("s")));
  out.push_back({base, box_at(base, w - fm.horizontalAdvance(base) - kPad - 12, kPad), kLabel});

  // The time at each vertical line, along the bottom; every other one when
  // the divisions are too narrow for the texts.
  const double divW = w / kDivisionsX;
  const double origin = time_origin_x();
  const double secondsPerPixel = sweep_.secondsPerDiv / divW;
  const int every = divW >= fm.horizontalAdvance(QStringLiteral("-000.0 ms")) + 4 * kPad ? 1 : 2;
  for (int i = 0; i <= kDivisionsX; i += every) {
    const double lx = divW * i;
    double t = (lx - origin) * secondsPerPixel;
    if (std::abs(t) < sweep_.secondsPerDiv * 1e-6) t = 0;
    const QString text = format_seconds(t);
    const double tw = fm.horizontalAdvance(text);
    const double left = std::clamp(lx - tw / 2, kPad, w - tw - kPad);
    out.push_back({text, box_at(text, left, h - lineH - kPad), kLabel});
  }

  // The volts at each horizontal line, along the left, for one trace.
  if (voltsChannel >= 0) {
    const TraceStyle& s = styles_[voltsChannel];
    for (int j = 1; j < kDivisionsY; ++j) {
      const double divs = kDivisionsY / 2.0 - j;  // above the centre line
      const QString text = format_volts(divs * s.voltsPerDiv - s.offsetV);
      out.push_back({text, box_at(text, kPad + 2, h * j / kDivisionsY - lineH), s.colour});
    }
  }
  return out;
}

const std::vector<GridLabel>& ScopeView::labels() const {
  const LabelKey key{size(), styles_, sweep_.secondsPerDiv, time_origin_x(), sweep_.triggerChannel};
  if (labelKey_ != key) {
    labels_ = grid_labels();
    labelTexts_.clear();
    for (const GridLabel& l : labels_) {
      QStaticText t(l.text);
      t.setTextFormat(Qt::PlainText);
      t.prepare(QTransform(), font());
      labelTexts_.push_back(std::move(t));
    }
    labelKey_ = key;
  }
  return labels_;
}

void ScopeView::draw_labels(QPainter& p) const {
  const auto& all = labels();
  for (std::size_t k = 0; k < all.size(); ++k) {
    p.setPen(all[k].colour);
    p.drawStaticText(all[k].box.topLeft(), labelTexts_[k]);
  }
}

void ScopeView::paintEvent(QPaintEvent*) {
  // The background, graticule and labels change with the settings only:
  // drawn once into grid_, copied each frame, the traces over them.
  const LabelKey key{size(), styles_, sweep_.secondsPerDiv, time_origin_x(), sweep_.triggerChannel};
  if (grid_.size() != size() || gridKey_ != key) {
    grid_ = QImage(size(), QImage::Format_RGB32);
    grid_.fill(kBackground);
    QPainter g(&grid_);
    g.setFont(font());
    draw_grid(g);
    draw_labels(g);
    gridKey_ = key;
  }
  if (canvas_.size() != size()) canvas_ = QImage(size(), QImage::Format_RGB32);
  std::memcpy(canvas_.bits(), grid_.constBits(), static_cast<std::size_t>(grid_.sizeInBytes()));
  if (!frame_.grid.fine()) draw_coarse(canvas_);
  {
    QPainter p(&canvas_);
    p.setFont(font());
    if (frame_.grid.fine()) {
      p.setClipRect(QRect(0, 0, width(), height() - kLossStrip));
      for (int ch = kChannels - 1; ch >= 0; --ch) {
        if (!styles_[ch].on) continue;
        p.setPen(QPen(styles_[ch].colour, 1));
        draw_fine(p, ch);
      }
      p.setClipping(false);
    }
    draw_marks(p);
  }
  QPainter(this).drawImage(0, 0, canvas_);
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
