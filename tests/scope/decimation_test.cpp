// The history's min/max pyramid against a brute-force scan of the same
// conversions, and the trigger and measurements on known signals. No board.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "decimate.hpp"
#include "measure.hpp"
#include "trigger.hpp"

namespace kavrix::scope {
namespace {

// Eight signals, one per channel, as a function of the conversion index.
int16_t signal(int ch, uint64_t i) {
  switch (ch) {
    case 0: return i % 997 == 500 ? INT16_MAX : i % 991 == 3 ? INT16_MIN : 0;       // one-conversion spikes
    case 1: return i < 12345 ? -1000 : 20000;                                     // one step
    case 2: return (i / 37) % 2 ? INT16_MAX : INT16_MIN;                          // full-scale square
    case 3: return static_cast<int16_t>(static_cast<uint16_t>(i * 7));            // ramp through every code
    case 4: return static_cast<int16_t>(std::lround(30000 * std::sin(i * 0.01)));  // sine
    case 5: return static_cast<int16_t>((i * 2654435761u) >> 16);                 // hashed noise
    case 6: return i % 4096 == 0 ? -5 : 5;                                        // rare negative dips
    default: return static_cast<int16_t>(i % 3 == 0 ? INT16_MIN : INT16_MAX);     // alternate full scale
  }
}

struct Hole {
  uint64_t first, count;
};

struct Case {
  const char* name;
  std::size_t capacity;       // history asked for
  uint64_t total;             // conversions made
  std::vector<Hole> holes;
  std::size_t chunk;          // conversions per append (0: random 1..5000)
};

// Feeds the history as a stream would: blocks between the holes.
void feed(History& h, const Case& c) {
  std::mt19937 rng(7);
  std::vector<int16_t> codes;
  uint64_t i = 0;
  std::size_t nextHole = 0;
  while (i < c.total) {
    if (nextHole < c.holes.size() && c.holes[nextHole].first == i) {
      h.lose(i, c.holes[nextHole].count);
      i += c.holes[nextHole++].count;
      continue;
    }
    uint64_t n = c.chunk ? c.chunk : std::uniform_int_distribution<uint64_t>(1, 5000)(rng);
    n = std::min(n, c.total - i);
    if (nextHole < c.holes.size()) n = std::min(n, c.holes[nextHole].first - i);
    codes.clear();
    for (uint64_t k = 0; k < n; ++k)
      for (int ch = 0; ch < kChannels; ++ch) codes.push_back(signal(ch, i + k));
    h.append(i, codes);
    i += n;
  }
}

bool in_hole(const Case& c, uint64_t i) {
  for (const auto& h : c.holes)
    if (i >= h.first && i < h.first + h.count) return true;
  return false;
}

Extents brute(const History& h, const Case& c, uint64_t a, uint64_t b) {
  Extents e{};
  for (uint64_t i = std::max(a, h.begin()); i < std::min(b, h.end()); ++i)
    if (!in_hole(c, i))
      for (int ch = 0; ch < kChannels; ++ch) e[ch].add(signal(ch, i));
  return e;
}

const std::vector<Case> kCases{
    {"whole", 200000, 150000, {}, 0},
    {"holes", 200000, 150000, {{0, 3}, {100, 1}, {5000, 17}, {12344, 2}, {60000, 4096}, {149990, 10}}, 0},
    {"wrapped", 50000, 230011, {{70000, 1}, {199999, 5000}, {229000, 11}}, 0},
    {"one_by_one", 4096, 9000, {{4100, 1}}, 1},
    {"longer_than_history", 4096, 100000, {}, 100000},
};

TEST(Decimation, ColumnsEqualBruteForceMinMax) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    History h(c.capacity, 0);
    feed(h, c);
    ASSERT_EQ(h.end(), c.total);
    // Grids from a few conversions per column to the whole history on 1600
    // columns, at odd offsets, some starting before the oldest conversion.
    const double span = static_cast<double>(h.end() - h.begin());
    for (double perColumn : {1.0, 1.5, 3.7, 16.0, 17.25, 100.0, 1024.0, span / 1600, span / 97})
      for (double start : {static_cast<double>(h.begin()) - 333.3, static_cast<double>(h.begin()) + 12345.6,
                           static_cast<double>(h.end()) - perColumn * 1600}) {
        const Grid g{start, perColumn, 1600};
        const auto cols = column_extents(h, g);
        ASSERT_EQ(cols.size(), 1600u);
        for (int col = 0; col < g.columns; ++col) {
          const Extents want = brute(h, c, g.column_first(col), g.column_first(col + 1));
          ASSERT_EQ(cols[static_cast<std::size_t>(col)], want)
              << "column " << col << " per column " << perColumn << " start " << start;
        }
      }
  }
}

TEST(Decimation, FineGridsGiveEveryStoredConversionAndOneBeyondEachEdge) {
  const Case c{"fine", 10000, 10000, {{5003, 2}}, 0};
  History h(c.capacity, 0);
  feed(h, c);
  const Grid g{4999.5, 0.25, 40};  // conversions 5000..5009 on 40 columns
  const auto pts = fine_points(h, g);
  std::vector<uint64_t> got;
  for (const auto& p : pts) {
    got.push_back(p.index);
    for (int ch = 0; ch < kChannels; ++ch) EXPECT_EQ(p.codes[ch], signal(ch, p.index));
  }
  EXPECT_EQ(got, (std::vector<uint64_t>{4999, 5000, 5001, 5002, 5005, 5006, 5007, 5008, 5009, 5010}));
  EXPECT_DOUBLE_EQ(g.x_of(5000), 2.0);
}

// A square wave of `period` conversions, low first: rising edges at
// period/2 + k * period.
History square(uint64_t n, uint64_t period, const std::vector<Hole>& holes = {}) {
  History h(n, 0);
  std::vector<int16_t> row(kChannels);
  for (uint64_t i = 0; i < n; ++i) {
    bool lost = false;
    for (const auto& hole : holes) lost |= i >= hole.first && i < hole.first + hole.count;
    if (lost) {
      h.lose(i, 1);
      continue;
    }
    row[1] = (i % period) < period / 2 ? -8000 : 8000;
    h.append(i, row);
  }
  return h;
}

TEST(Trigger, FindsTheNewestEdgeOfEachSlopeToTheConversion) {
  const History h = square(10000, 200);
  const TriggerSetting rising{1, 0, Slope::Rising}, falling{1, 0, Slope::Falling};
  EXPECT_EQ(newest_edge(h, rising, 0, 10000), 9900u);
  EXPECT_EQ(newest_edge(h, falling, 0, 10000), 9800u);
  EXPECT_EQ(newest_edge(h, rising, 0, 9900), 9700u);
  EXPECT_EQ(newest_edge(h, rising, 9901, 10000), std::nullopt);
  // A level above the high side never triggers.
  EXPECT_EQ(newest_edge(h, {1, 8001, Slope::Rising}, 0, 10000), std::nullopt);
}

TEST(Trigger, NeverAcrossAHole) {
  // The edge at 9900 falls into a hole of one conversion, the one at 9700
  // has its low side lost: neither is an edge; 9500 is.
  const History h = square(10000, 200, {{9900, 1}, {9699, 1}});
  const TriggerSetting rising{1, 0, Slope::Rising};
  EXPECT_FALSE(is_edge(h, rising, 9900));
  EXPECT_FALSE(is_edge(h, rising, 9901));
  EXPECT_FALSE(is_edge(h, rising, 9700));
  EXPECT_EQ(newest_edge(h, rising, 0, 10000), 9500u);
}

TEST(Measure, SineValuesAndFrequencyBlankWithAHole) {
  // 50 Hz at 10 kSPS, amplitude 16000 codes, 1000 conversions: five periods.
  const double vpc = 10.0 / 32768;
  History h(4096, 0);
  std::vector<int16_t> row(kChannels);
  for (uint64_t i = 0; i < 2000; ++i) {
    row[0] = static_cast<int16_t>(std::lround(16000 * std::sin(2 * std::numbers::pi * 50 * i / 10000.0)));
    if (i == 1500)
      h.lose(i, 1);
    else
      h.append(i, row);
  }
  const Measurements m = measure(h, 0, 1000, 10000, vpc);
  ASSERT_TRUE(m[0].valid);
  EXPECT_NEAR(m[0].mean, 0, 1e-3);
  EXPECT_NEAR(m[0].rms, 16000 * vpc / std::sqrt(2.0), 1e-3);
  EXPECT_NEAR(m[0].max, 16000 * vpc, 1e-9);
  EXPECT_NEAR(m[0].min, -16000 * vpc, 1e-9);
  ASSERT_TRUE(m[0].frequency);
  EXPECT_NEAR(*m[0].frequency, 50.0, 1e-9);
  // A constant channel has no frequency.
  EXPECT_FALSE(m[1].frequency);
  EXPECT_DOUBLE_EQ(m[1].peak_to_peak(), 0);
  // The window with the hole: values from stored conversions, no frequency.
  const Measurements w = measure(h, 1000, 2000, 10000, vpc);
  EXPECT_FALSE(w[0].frequency);
  EXPECT_NEAR(w[0].max, 16000 * vpc, 1e-9);
}

TEST(Measure, SlicesAddUpToTheWholeWindowAndSkipWhatLeftTheHistory) {
  // Two channels, 3000 conversions: a 50 Hz sine and a ramp.
  History h(8192, 0);
  std::vector<int16_t> row(kChannels);
  for (uint64_t i = 0; i < 3000; ++i) {
    row[0] = static_cast<int16_t>(std::lround(16000 * std::sin(2 * std::numbers::pi * 50 * i / 10000.0)));
    row[1] = static_cast<int16_t>(i);
    h.append(i, row);
  }
  const Measurements whole = measure(h, 100, 2900, 10000, 1e-3);
  for (uint64_t budget : {1ull, 7ull, 1000ull, 5000ull}) {
    Measurer m;
    m.start(h, 100, 2900, 10000, 1e-3);
    int frames = 1;
    while (!m.advance(h, budget)) ++frames;
    EXPECT_EQ(frames, static_cast<int>((2800 + budget - 1) / budget)) << budget;
    const Measurements sliced = m.result();
    for (int ch : {0, 1}) {
      EXPECT_DOUBLE_EQ(sliced[ch].mean, whole[ch].mean) << budget;
      EXPECT_DOUBLE_EQ(sliced[ch].rms, whole[ch].rms) << budget;
      EXPECT_EQ(sliced[ch].frequency, whole[ch].frequency) << budget;
    }
  }
  // Conversions that leave the history during a pass are not read: the
  // ramp's mean is that of what was still held.
  History small(256, 0);
  for (uint64_t i = 0; i < 256; ++i) {
    row[1] = static_cast<int16_t>(i);
    small.append(i, row);
  }
  Measurer m;
  m.start(small, 0, 256, 10000, 1.0);
  EXPECT_FALSE(m.advance(small, 10));  // 0..9 read
  for (uint64_t i = 256; i < 356; ++i) {
    row[1] = static_cast<int16_t>(i);
    small.append(i, row);  // 0..99 leave
  }
  EXPECT_TRUE(m.advance(small, 1000));
  // Read: 0..9, then 100..255.
  double sum = 45;
  for (int i = 100; i < 256; ++i) sum += i;
  EXPECT_DOUBLE_EQ(m.result()[1].mean, sum / 166);
}

}  // namespace
}  // namespace kavrix::scope
