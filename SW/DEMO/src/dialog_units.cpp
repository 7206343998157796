/*
 * Measures a font and scales dialog-template rectangles to pixels with it. BaseUnitsOf takes the
 * two font measurements, BaseUnitsFromMetrics reduces them to base units, and DluToPixels passes
 * each coordinate through MulDiv; no state is kept between calls.
 */
#include "dialog_units.hpp"

#include <QFont>
#include <QFontMetrics>
#include <cstdint>

namespace velmar {

int MulDiv(int number, int numerator, int denominator) {
  if (denominator == 0) return -1;  // as the platform's MulDiv reports overflow
  const std::int64_t product = std::int64_t{number} * numerator;
  const bool negative = (product < 0) != (denominator < 0);
  const std::int64_t p = product < 0 ? -product : product;
  const std::int64_t d = denominator < 0 ? -std::int64_t{denominator} : denominator;
  // Doubling both sides lets half the divisor be added in integers: 7 * 6 / 4 is 10.5, and (84 +
  // 4) / 8 gives 11.
  const std::int64_t q = (2 * p + d) / (2 * d);  // half away from zero
  return static_cast<int>(negative ? -q : q);
}

BaseUnits BaseUnitsFromMetrics(int alphabetWidth, int fontHeight) {
  // A measured width of 390 gives 390 / 26 = 15, then (15 + 1) / 2 = 8.
  return {(alphabetWidth / 26 + 1) / 2, fontHeight};
}

BaseUnits BaseUnitsOf(const QFont& font) {
  const QFontMetrics fm(font);
  const int width = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  return BaseUnitsFromMetrics(width, fm.height());
}

QRect DluToPixels(const DluRect& r, BaseUnits u) {
  return {MulDiv(r.x, u.x, 4), MulDiv(r.y, u.y, 8), MulDiv(r.w, u.x, 4), MulDiv(r.h, u.y, 8)};
}

}  // namespace velmar
