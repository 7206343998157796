/*
 * Paints the icon from shapes laid out on a 32-unit grid, scaled afresh for each size. The order
 * is back to front: pins, board, then wave.
 */
#include "velmar_icon.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <cmath>
#include <numbers>

namespace velmar {
namespace {

QPixmap DrawIcon(int size) {
  QPixmap pm(size, size);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const double s = size / 32.0;

  // Eight pins along the bottom edge: AN1 to AN8.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xd4, 0xa0, 0x17));
  // The last pin starts at 3.5 + 7 * 3.4 = 27.3. Pin tops at 26 lie under the board, whose lower
  // edge is at 27.5.
  for (int i = 0; i < 8; ++i) p.drawRect(QRectF((3.5 + i * 3.4) * s, 26 * s, 1.8 * s, 5 * s));

  // The board.
  p.setBrush(QColor(0x1f, 0x6b, 0x45));
  // At size 16, s is 0.5, and the minimum keeps the outline 1 pixel wide.
  p.setPen(QPen(QColor(0x0f, 0x3d, 0x27), std::max(1.0, s)));
  p.drawRoundedRect(QRectF(1.5 * s, 1.5 * s, 29 * s, 26 * s), 3 * s, 3 * s);

  // A sampled sine across it.
  QPainterPath wave;
  for (int i = 0; i <= 48; ++i) {
    const double x = 4 + 24.0 * i / 48;
    // Pixel y grows downwards, so subtracting makes the wave rise first: i = 12 gives x = 10, y =
    // 6.5.
    const double y = 14.5 - 8 * std::sin(2 * std::numbers::pi * i / 48);
    if (i == 0)
      wave.moveTo(x * s, y * s);
    else
      wave.lineTo(x * s, y * s);
  }
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor(0x9f, 0xf0, 0xff), std::max(1.0, 2.2 * s), Qt::SolidLine, Qt::RoundCap));
  p.drawPath(wave);
  return pm;
}

}  // namespace

QIcon VelmarIcon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 128}) icon.addPixmap(DrawIcon(size));
  return icon;
}

}  // namespace velmar
