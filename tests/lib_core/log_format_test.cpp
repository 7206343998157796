// The log's formatter: exactly the conversions the library's log knows.
#include "base/log_format.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

using kavrix::lib::format_log;
using kavrix::lib::LogText;

std::string format(const char* fmt, ...) {
  LogText text;
  va_list args;
  va_start(args, fmt);
  format_log(text, fmt, args);
  va_end(args);
  return std::string(text.view());
}

TEST(LogFormat, Conversions) {
  EXPECT_EQ(format("%x", 255), "FF");
  EXPECT_EQ(format("%X", 0xabcdefu), "ABCDEF");
  EXPECT_EQ(format("%x", -1), "FFFFFFFF");
  EXPECT_EQ(format("%x", 0), "0");
  EXPECT_EQ(format("%%"), "%");
  EXPECT_EQ(format("%c", 65), "A");
  EXPECT_EQ(format("%c", 0x141), "A");  // the low 8 bits
  EXPECT_EQ(format("%d", -2147483647 - 1), "-2147483648");
  EXPECT_EQ(format("%d", 255), "255");
  EXPECT_EQ(format("%s", "text"), "text");
  EXPECT_EQ(format("%f", 1.5), "1.500000");
  EXPECT_EQ(format("%g", 0.0001), "0.0001");
  EXPECT_EQ(format("%g", 1e20), "1e+20");
  EXPECT_EQ(format("Kavrix[%d] %s++\n", 3, "Kavrix_ADCRead"), "Kavrix[3] Kavrix_ADCRead++\r\n");
}

// Anything else after % takes an int and prints one character; flags,
// widths and length modifiers are not conversions of this formatter.
TEST(LogFormat, UnknownConversionsPrintOneCharacter) {
  EXPECT_EQ(format("%u", 65), "A");
  // "%5" takes the value as a character; the "d" after it is plain text.
  EXPECT_EQ(format("%5d", 66), "Bd");
  EXPECT_EQ(format("%ld", 67), "Cd");
}

TEST(LogFormat, EveryLineFeedBecomesCrLf) {
  EXPECT_EQ(format("\n-----------%d/%d-----------\n", 7, 5), "\r\n-----------7/5-----------\r\n");
  EXPECT_EQ(format("%s", "a\nb"), "a\r\nb");
  EXPECT_EQ(format("%c", '\n'), "\r\n");
}

// A format ending in a lone % prints it and reads nothing past the format's
// end (the format sits at the very end of a heap block, so AddressSanitizer
// would catch a read beyond it).
TEST(LogFormat, TrailingPercentReadsNothingBeyondTheFormat) {
  const char text[] = "50%";
  auto exact = std::make_unique<char[]>(sizeof text);
  std::memcpy(exact.get(), text, sizeof text);
  EXPECT_EQ(format(exact.get()), "50%");
}

// The banner's date line: no leading zeros anywhere.
TEST(LogFormat, DateLineHasNoLeadingZeros) {
  std::tm local{};
  local.tm_year = 2023 - 1900;
  local.tm_mon = 7 - 1;
  local.tm_mday = 5;
  local.tm_hour = 9;
  local.tm_min = 3;
  local.tm_sec = 7;
  EXPECT_STREQ(kavrix::lib::date_line(local).text, "-----------2023/7/5 9:3:7-----------");
  local.tm_year = 1999 - 1900;
  local.tm_mon = 11;
  local.tm_mday = 31;
  local.tm_hour = 23;
  local.tm_min = 59;
  local.tm_sec = 0;
  EXPECT_STREQ(kavrix::lib::date_line(local).text, "-----------1999/12/31 23:59:0-----------");
}

TEST(LogFormat, NullTextAndNullFormat) {
  EXPECT_EQ(format("[%s]", static_cast<const char*>(nullptr)), "[(null)]");
  EXPECT_EQ(format(nullptr), "");
}

// Text longer than the stack buffer moves to the heap whole.
TEST(LogFormat, LongTextIsKeptWhole) {
  const std::string big(5000, 'x');
  const std::string line = format("<%s>%d\n", big.c_str(), 42);
  EXPECT_EQ(line, "<" + big + ">42\r\n");
  const std::string lines(3000, '\n');
  EXPECT_EQ(format("%s", lines.c_str()).size(), 6000u);
}

}  // namespace
