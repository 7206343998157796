#pragma once

#include <QRect>

#include "dialog_template.hpp"

class QFont;

// Dialog units to pixels, computed the way Windows does it for a dialog font:
//
//   base unit x = (width of "A".."Z" "a".."z" / 26 + 1) / 2   (the average
//                 character width, rounded; integer division)
//   base unit y = the font's height (ascent + descent)
//   pixels x    = MulDiv(dlu x, base unit x, 4)
//   pixels y    = MulDiv(dlu y, base unit y, 8)
//
// MulDiv rounds the exact quotient half away from zero. A control's x, y,
// width and height are each converted on their own.
namespace velmar {

struct BaseUnits {
  int x = 0;
  int y = 0;
  bool operator==(const BaseUnits&) const = default;
};

int MulDiv(int number, int numerator, int denominator);
BaseUnits BaseUnitsFromMetrics(int alphabetWidth, int fontHeight);
BaseUnits BaseUnitsOf(const QFont& font);
QRect DluToPixels(const DluRect& r, BaseUnits units);

}  // namespace velmar
