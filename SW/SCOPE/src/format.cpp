/*
 * Turns a number into the text a readout shows, by choosing a prefix, dividing by its scale and
 * printing a few digits. Volts, seconds and hertz share one routine that keeps four significant
 * digits; steps drop trailing zeros, and rates stay in kS/s whatever their size.
 */
#include "format.hpp"

#include <cmath>
#include <iterator>

namespace kavrix::scope {

namespace {

QString engineering(double v, const QString& unit, bool small) {
  struct Prefix {
    double scale;
    const char* text;
  };
  static const Prefix kSmall[] = {{1, ""}, {1e-3, "m"}, {1e-6, "µ"}, {1e-9, "n"}};
  static const Prefix kLarge[] = {{1e6, "M"}, {1e3, "k"}, {1, ""}};
  // The sign plays no part in the choice of prefix, so -0.0123 V becomes "-12.30 mV".
  const double a = std::abs(v);
  const Prefix* chosen = small ? &kSmall[0] : &kLarge[2];
  if (small) {
    for (const auto& p : kSmall) {
      chosen = &p;
      // The limit lies a little under the scale because 0.99996 V would otherwise round to "1000.0
      // mV"; it prints as "1.000 V". A value below every limit keeps the last prefix, n.
      if (a >= p.scale * 0.99995) break;
    }
    // Zero passes no limit and would end up in nano units.
    if (a == 0) chosen = &kSmall[0];
  } else {
    for (const auto& p : kLarge)
      if (a >= p.scale) {
        chosen = &p;
        break;
      }
  }
  const double x = v / chosen->scale;
  const double ax = std::abs(x);
  // Switching just below 10 and 100 stops rounding from adding a fifth digit: 99.996 prints as
  // "100.0", not "100.00".
  const int decimals = ax >= 99.95 ? 1 : ax >= 9.995 ? 2 : 3;
  return QStringLiteral("%1 %2%3").arg(x, 0, 'f', decimals).arg(QString::fromUtf8(chosen->text), unit);
}

}  // namespace

QString format_volts(double v) { return engineering(v, QStringLiteral("V"), true); }
QString format_seconds(double s) { return engineering(s, QStringLiteral("s"), true); }
QString format_hertz(double hz) { return engineering(hz, QStringLiteral("Hz"), false); }
QString format_step(double v, const QString& unit) {
  static const struct {
    double scale;
    const char* text;
  } kPrefixes[] = {{1, ""}, {1e-3, "m"}, {1e-6, "µ"}, {1e-9, "n"}};
  const double a = std::abs(v);
  auto chosen = std::begin(kPrefixes);
  for (auto p = std::begin(kPrefixes); p != std::end(kPrefixes); ++p) {
    chosen = p;
    // A step that falls a hair short of its prefix through floating-point division still gets it:
    // "1 ms", not "1000 µs".
    if (a >= p->scale * 0.9999) break;
  }
  if (a == 0) chosen = std::begin(kPrefixes);
  return QStringLiteral("%1 %2%3").arg(QString::number(v / chosen->scale, 'g', 4), QString::fromUtf8(chosen->text), unit);
}

QString format_rate(double hz) { return QStringLiteral("%1 kS/s").arg(hz / 1000.0, 0, 'f', 3); }

}  // namespace kavrix::scope
