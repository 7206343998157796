// The pieces that need no board: dialog-unit arithmetic and the receive line
// at a chosen time of day.
#include <gtest/gtest.h>

#include "dialog_units.hpp"
#include "value_format.hpp"

namespace velmar {
namespace {

TEST(DialogUnits, BaseUnitsFollowTheAverageCharacterWidthAndFontHeight) {
  struct Case {
    int alphabetWidth, height;
    BaseUnits expected;
  };
  const Case cases[] = {
      {312, 13, {6, 13}},  // 52 letters of 6 px: exactly 6
      {338, 16, {7, 16}},  // 6.5 px rounds up
      {337, 16, {6, 16}},  // 12 / 26 -> 12 in whole twice-widths, (12 + 1) / 2 = 6
      {364, 14, {7, 14}},
      {0, 0, {0, 0}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(BaseUnitsFromMetrics(c.alphabetWidth, c.height), c.expected) << c.alphabetWidth << " " << c.height;
}

TEST(DialogUnits, MulDivRoundsHalfAwayFromZero) {
  struct Case {
    int a, b, c, expected;
  };
  const Case cases[] = {
      {554, 7, 4, 970},    // 969.5
      {248, 14, 8, 434},   // exact
      {7, 7, 4, 12},       // 12.25
      {6, 7, 4, 11},       // 10.5
      {-6, 7, 4, -11},     // -10.5
      {6, -7, 4, -11},
      {1, 1, 0, -1},       // division by zero reports -1
      {2000000000, 2, 4, 1000000000},  // no overflow in the product
  };
  for (const Case& c : cases) EXPECT_EQ(MulDiv(c.a, c.b, c.c), c.expected) << c.a << "*" << c.b << "/" << c.c;
}

TEST(DialogUnits, EachPartOfAPlaceIsConvertedOnItsOwn) {
  const QRect r = DluToPixels({439, 216, 50, 14}, {7, 14});
  EXPECT_EQ(r, QRect(768, 378, 88, 25));  // 768.25, 378, 87.5, 24.5
}

TEST(ReceiveLine, TimeFieldsArePaddedWithSpacesNotZeros) {
  EXPECT_EQ(FormatReceiveLine(9, 5, 7, 320000), " 9: 5: 7  收到320000 bytes\n");
  EXPECT_EQ(FormatReceiveLine(23, 59, 0, 16), "23:59: 0  收到16 bytes\n");
  EXPECT_EQ(FormatReceiveLine(0, 0, 0, 1), " 0: 0: 0  收到1 bytes\n");
}

}  // namespace
}  // namespace velmar
