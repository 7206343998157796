// Numbers as the readouts show them: three significant decimals in the
// engineering unit that fits.
#pragma once

#include <QString>

namespace kavrix::scope {

QString format_volts(double v);    // "1.234 V", "-12.30 mV"
QString format_seconds(double s);  // "1.000 ms", "-250.0 µs"
QString format_hertz(double hz);   // "50.00 Hz", "1.000 kHz"
QString format_rate(double hz);    // "10.000 kS/s"
// A scale step as its control names it, with no trailing zeros: "5 ms",
// "500 mV", "10 µs", "2 V".
QString format_step(double v, const QString& unit);

}  // namespace kavrix::scope
