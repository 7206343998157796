/*
 * Holds the fixed tables behind the window's drop-downs and hands them out as spans. Each setting
 * has an array of text and value pairs, and kChoices ties that array to its key, label and
 * starting value. The volts per division stand apart, with an accessor of their own, and have no
 * key or starting value here. The tables are constant and live as long as the program, so the
 * spans stay valid. QT_TRANSLATE_NOOP only marks a text for translation; the pointer stored is
 * still the source text.
 */
#include "choices.hpp"

#include <QCoreApplication>
#include <array>

namespace kavrix::scope {

namespace {

// Values are in samples per second: "20 kS/s" is 2e4. The array's size is deduced, so a new row
// needs no count changed.
constexpr std::array kRates{
    ChoiceValue{QT_TRANSLATE_NOOP("Choices", "1 kS/s"), 1e3},   ChoiceValue{QT_TRANSLATE_NOOP("Choices", "2 kS/s"), 2e3},
    ChoiceValue{QT_TRANSLATE_NOOP("Choices", "5 kS/s"), 5e3},   ChoiceValue{QT_TRANSLATE_NOOP("Choices", "10 kS/s"), 1e4},
    ChoiceValue{QT_TRANSLATE_NOOP("Choices", "20 kS/s"), 2e4},  ChoiceValue{QT_TRANSLATE_NOOP("Choices", "50 kS/s"), 5e4},
    ChoiceValue{QT_TRANSLATE_NOOP("Choices", "100 kS/s"), 1e5}, ChoiceValue{QT_TRANSLATE_NOOP("Choices", "200 kS/s"), 2e5},
};
constexpr std::array kRanges{ChoiceValue{QT_TRANSLATE_NOOP("Choices", "±10 V"), 10},
                             ChoiceValue{QT_TRANSLATE_NOOP("Choices", "±5 V"), 5}};
// Plain digits read the same in each language, so these texts aren't marked for translation.
constexpr std::array kOversamplings{ChoiceValue{"1", 1},  ChoiceValue{"2", 2},  ChoiceValue{"4", 4}, ChoiceValue{"8", 8},
                                    ChoiceValue{"16", 16}, ChoiceValue{"32", 32}, ChoiceValue{"64", 64}};
// Values are in seconds per division: "50 µs" is 50e-6.
constexpr std::array kTimes{
    ChoiceValue{QT_TRANSLATE_NOOP("Choices", "10 µs"), 10e-6},  ChoiceValue{QT_TRANSLATE_NOOP("Choices", "20 µs"), 20e-6},
    ChoiceValue{QT_TRANSLATE_NOOP("Choices", "50 µs"), 50e-6},  ChoiceValue{QT_TRANSLATE_NOOP("Choices", "100 µs"), 100e-6},
    ChoiceValue{QT_TRANSLATE_NOOP("Choices", "200 µs"), 200e-6}, ChoiceValue{QT_TRANSLATE_NOOP("Choices", "500 µs"), 500e-6},
    ChoiceValue{QT_TRANSLATE_NOOP("Choices", "1 ms"), 1e-3},     ChoiceValue{QT_TRANSLATE_NOOP("Choices", "2 ms"), 2e-3},
    ChoiceValue{QT_TRANSLATE_NOOP("Choices", "5 ms"), 5e-3},     ChoiceValue{QT_TRANSLATE_NOOP("Choices", "10 ms"), 10e-3},
    ChoiceValue{QT_TRANSLATE_NOOP("Choices", "20 ms"), 20e-3},   ChoiceValue{QT_TRANSLATE_NOOP("Choices", "50 ms"), 50e-3},
    ChoiceValue{QT_TRANSLATE_NOOP("Choices", "100 ms"), 0.1},    ChoiceValue{QT_TRANSLATE_NOOP("Choices", "200 ms"), 0.2},
    ChoiceValue{QT_TRANSLATE_NOOP("Choices", "500 ms"), 0.5},    ChoiceValue{QT_TRANSLATE_NOOP("Choices", "1 s"), 1},
    ChoiceValue{QT_TRANSLATE_NOOP("Choices", "2 s"), 2},         ChoiceValue{QT_TRANSLATE_NOOP("Choices", "5 s"), 5},
    ChoiceValue{QT_TRANSLATE_NOOP("Choices", "10 s"), 10},
};
// The values are codes, not quantities, so code that reads the setting must agree on them; the
// same goes for the slopes.
constexpr std::array kSweeps{ChoiceValue{QT_TRANSLATE_NOOP("Choices", "Roll"), 0},
                             ChoiceValue{QT_TRANSLATE_NOOP("Choices", "Auto"), 1},
                             ChoiceValue{QT_TRANSLATE_NOOP("Choices", "Normal"), 2}};
// Values count channels from 0, one less than the number in the name: AN8 is 7.
constexpr std::array kSources{ChoiceValue{"AN1", 0}, ChoiceValue{"AN2", 1}, ChoiceValue{"AN3", 2},
                              ChoiceValue{"AN4", 3}, ChoiceValue{"AN5", 4}, ChoiceValue{"AN6", 5},
                              ChoiceValue{"AN7", 6}, ChoiceValue{"AN8", 7}};
constexpr std::array kSlopes{ChoiceValue{QT_TRANSLATE_NOOP("Choices", "Rising"), 0},
                             ChoiceValue{QT_TRANSLATE_NOOP("Choices", "Falling"), 1}};
constexpr std::array kVoltsPerDiv{
    ChoiceValue{QT_TRANSLATE_NOOP("Choices", "10 mV"), 0.01}, ChoiceValue{QT_TRANSLATE_NOOP("Choices", "20 mV"), 0.02},
    ChoiceValue{QT_TRANSLATE_NOOP("Choices", "50 mV"), 0.05}, ChoiceValue{QT_TRANSLATE_NOOP("Choices", "100 mV"), 0.1},
    ChoiceValue{QT_TRANSLATE_NOOP("Choices", "200 mV"), 0.2}, ChoiceValue{QT_TRANSLATE_NOOP("Choices", "500 mV"), 0.5},
    ChoiceValue{QT_TRANSLATE_NOOP("Choices", "1 V"), 1},      ChoiceValue{QT_TRANSLATE_NOOP("Choices", "2 V"), 2},
    ChoiceValue{QT_TRANSLATE_NOOP("Choices", "5 V"), 5},
};

// Rows are found by position, so they must keep ChoiceId's order: kTimePerDiv is 3, the fourth
// row. An extra row fails to compile, but one too few compiles and leaves the last with null texts
// and no values. Each initial is written as one of its row's own values, such as 10e-3 for "10
// ms"; keep it so when a table changes.
const std::array<Choice, kChoiceCount> kChoices{{
    {.key = "acquisition/rate", .label = QT_TRANSLATE_NOOP("Choices", "Rate"), .values = kRates, .initial = 1e4},
    {.key = "acquisition/range", .label = QT_TRANSLATE_NOOP("Choices", "Range"), .values = kRanges, .initial = 10},
    {.key = "acquisition/oversampling", .label = QT_TRANSLATE_NOOP("Choices", "Oversampling"),
     .values = kOversamplings, .initial = 1},
    {.key = "timebase/perdiv", .label = QT_TRANSLATE_NOOP("Choices", "Time/div"), .values = kTimes, .initial = 10e-3},
    {.key = "timebase/sweep", .label = QT_TRANSLATE_NOOP("Choices", "Sweep"), .values = kSweeps, .initial = 1},
    {.key = "trigger/source", .label = QT_TRANSLATE_NOOP("Choices", "Trigger"), .values = kSources, .initial = 0},
    {.key = "trigger/slope", .label = QT_TRANSLATE_NOOP("Choices", "Slope"), .values = kSlopes, .initial = 0},
}};

}  // namespace

std::span<const Choice> choices() { return kChoices; }
std::span<const ChoiceValue> volts_per_div() { return kVoltsPerDiv; }

}  // namespace kavrix::scope
