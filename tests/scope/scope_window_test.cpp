// The window against the in-process simulator: trigger placement and
// Single, cursor readouts and measurements on a known sine, the board
// chooser following hot-plug, the English and Chinese texts, saving, and a
// screenshot of a sine and a square.
#include <hdf5.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMenuBar>
#include <QPainter>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTextStream>
#include <cmath>
#include <set>

#include "i18n.hpp"
#include "scope_fixture.hpp"

namespace kavrix::scope::test {
namespace {

constexpr const char* kBoard = "KX3A0017";
enum { kC1, kC2, kMean, kRms, kMin, kMax, kPp, kFreq };

// A normal sweep on `source`, rising through 0 V at `position` percent, at
// 10 kSPS.
void trigger_on(ScopeTest& t, ScopeWindow& w, int source, double perDiv, int position) {
  t.choose(kRate, 1e4);
  t.choose(kTimePerDiv, perDiv);
  t.choose(kSweep, 2);  // normal
  t.choose(kTriggerSource, source);
  t.choose(kSlope, 0);
  w.trigger_level()->setValue(0);
  w.trigger_position()->setValue(position);
}

TEST_F(ScopeTest, SingleStopsWithASquareWaveEdgeAtTheTriggerPositionToTheConversion) {
  start_sim({kBoard});
  // 25 Hz at 10 kSPS: 400 conversions a period, -3 V then +3 V.
  sim->setSignal(kBoard, 2, {.kind = sim::SignalKind::Square, .amplitude = 3, .frequency = 25});
  open();
  ASSERT_TRUE(wait_for([&] { return window->running(); })) << window->state_label()->text();
  trigger_on(*this, *window, 1, 5e-3, 30);  // 500 conversions, the edge 150 from the left
  window->single_button()->click();
  ASSERT_TRUE(wait_for([&] { return !window->running() && triggered(); })) << window->state_label()->text();
  EXPECT_EQ(window->state_label()->text(), "Stopped");

  const Frame& f = window->view()->frame();
  ASSERT_TRUE(f.trigger);
  ASSERT_TRUE(f.grid.fine());  // 500 conversions on more columns: each one drawn
  EXPECT_EQ(f.grid.start, static_cast<double>(*f.trigger) - 150);
  EXPECT_DOUBLE_EQ(f.grid.x_of(static_cast<double>(*f.trigger)), 0.3 * f.grid.columns);
  // The conversion at the trigger position is the first high one.
  const double low = -3.0, high = 3.0;
  std::optional<double> before, at;
  for (const auto& p : f.points) {
    if (p.index + 1 == *f.trigger) before = p.codes[1] * f.voltsPerCode;
    if (p.index == *f.trigger) at = p.codes[1] * f.voltsPerCode;
  }
  ASSERT_TRUE(before && at);
  EXPECT_NEAR(*before, low, 0.01);
  EXPECT_NEAR(*at, high, 0.01);
  // The previous edge of that slope lies a period (400 conversions) earlier,
  // off the screen to the left; the falling one 200 earlier is on it.
  for (const auto& p : f.points) {
    if (p.index + 200 == *f.trigger || p.index + 201 == *f.trigger) {
      EXPECT_NEAR(p.codes[1] * f.voltsPerCode, p.index + 200 == *f.trigger ? low : high, 0.01);
    }
  }
}

TEST_F(ScopeTest, CursorsAndMeasurementsReadAKnownSine) {
  start_sim({kBoard});
  // 2 V at 50 Hz: 200 conversions a period at 10 kSPS; 10 ms/div shows five.
  sim->setSignal(kBoard, 1, {.kind = sim::SignalKind::Sine, .amplitude = 2, .frequency = 50});
  open();
  ASSERT_TRUE(wait_for([&] { return window->running(); })) << window->state_label()->text();
  trigger_on(*this, *window, 0, 10e-3, 50);
  // Cursor 1 on the rising zero crossing, cursor 2 a quarter period later.
  window->set_cursor(0, 0.5);
  window->set_cursor(1, 0.55);
  ASSERT_TRUE(wait_for([&] { return triggered() && !cell(0, kFreq).isEmpty(); })) << window->state_label()->text();

  EXPECT_TRUE(window->cursor_readout()->text().contains("Δt = 5.000 ms")) << window->cursor_readout()->text();
  EXPECT_TRUE(window->cursor_readout()->text().contains("1/Δt = 200.0 Hz")) << window->cursor_readout()->text();
  EXPECT_TRUE(window->cursor_readout()->text().startsWith("t1 = 0.000 s")) << window->cursor_readout()->text();
  const double c1 = reading(cell(0, kC1)), c2 = reading(cell(0, kC2));
  EXPECT_GE(c1, 0.0) << cell(0, kC1).toStdString();
  EXPECT_LT(c1, 2 * 2 * M_PI * 50 / 1e4) << cell(0, kC1).toStdString();  // under one conversion's rise
  EXPECT_NEAR(c2, 2.0, 0.01) << cell(0, kC2).toStdString();
  EXPECT_NEAR(reading(cell(0, kMax)), 2.0, 0.005);
  EXPECT_NEAR(reading(cell(0, kMin)), -2.0, 0.005);
  EXPECT_NEAR(reading(cell(0, kPp)), 4.0, 0.01);
  EXPECT_NEAR(reading(cell(0, kRms)), 2.0 / std::sqrt(2.0), 0.01);
  EXPECT_NEAR(reading(cell(0, kMean)), 0.0, 0.01);
  EXPECT_NEAR(reading(cell(0, kFreq)), 50.0, 0.1) << cell(0, kFreq).toStdString();
  // AN2 is on (the default square, 2.5 V at 0.5 Hz, flat over 100 ms), AN3 off.
  EXPECT_TRUE(cell(1, kFreq).isEmpty());
  EXPECT_FALSE(cell(1, kMean).isEmpty());
  EXPECT_TRUE(cell(2, kMean).isEmpty());
}

TEST_F(ScopeTest, TheBoardChooserFollowsHotPlugAndDevicePicksTheBoard) {
  start_sim({});
  open();
  EXPECT_EQ(window->state_label()->text(), "No board: the first one that arrives is opened");
  EXPECT_FALSE(window->running());
  sim->plug({.serial = kBoard});
  ASSERT_TRUE(wait_for([&] { return window->running(); })) << window->state_label()->text();
  EXPECT_EQ(window->boards()->currentText(), kBoard);
  EXPECT_TRUE(window->windowTitle().endsWith(kBoard));
  EXPECT_TRUE(window->rate_label()->text().startsWith("Rate: 10.000 kS/s")) << window->rate_label()->text();

  sim->plug({.serial = "AB12CD34"});
  ASSERT_TRUE(wait_for([&] { return window->boards()->count() == 2; }));
  // The board in use leaves: the window says so and takes the one left.
  sim->unplug(kBoard);
  ASSERT_TRUE(wait_for([&] { return window->boards()->count() == 1 && window->running(); }));
  EXPECT_EQ(window->boards()->currentText(), "AB12CD34");
  EXPECT_TRUE(window->windowTitle().endsWith("AB12CD34"));

  // -d picks a board regardless of case, and waits for it when absent.
  window.reset();
  StartOptions o;
  o.device = "kx3a0017";
  open(o);
  EXPECT_EQ(window->state_label()->text(), "Board KX3A0017 is not present: it is opened when it arrives");
  sim->plug({.serial = kBoard});
  ASSERT_TRUE(wait_for([&] { return window->running(); })) << window->state_label()->text();
  EXPECT_EQ(window->boards()->currentText(), kBoard);
}

TEST_F(ScopeTest, TextsAreEnglishAndChineseByLocale) {
  StartOptions o;
  o.run = false;
  struct Texts {
    QString run, stop, single, state, auto_, header, fileMenu;
  };
  auto texts = [&] {
    open(o);
    Texts t{window->run_button()->text(),
            window->stop_button()->text(),
            window->single_button()->text(),
            window->state_label()->text(),
            window->choice(kSweep)->itemText(1),
            window->measurements()->horizontalHeaderItem(kFreq)->text(),
            window->menuBar()->actions().front()->text()};
    window.reset();
    return t;
  };
  const auto english = install_translations(QLocale(QLocale::English, QLocale::UnitedStates));
  EXPECT_TRUE(english.empty());
  const Texts en = texts();
  EXPECT_EQ(en.run, "Run");
  EXPECT_EQ(en.stop, "Stop");
  EXPECT_EQ(en.single, "Single");
  EXPECT_EQ(en.state, "No board");
  EXPECT_EQ(en.auto_, "Auto");
  EXPECT_EQ(en.header, "Frequency");
  EXPECT_EQ(en.fileMenu, "&File");
  {
    const auto chinese = install_translations(QLocale(QLocale::Chinese, QLocale::China));
    ASSERT_FALSE(chinese.empty());
    const Texts zh = texts();
    EXPECT_EQ(zh.run, "运行");
    EXPECT_EQ(zh.stop, "停止");
    EXPECT_EQ(zh.single, "单次");
    EXPECT_EQ(zh.state, "没有板卡");
    EXPECT_EQ(zh.auto_, "自动");
    EXPECT_EQ(zh.header, "频率");
    EXPECT_EQ(zh.fileMenu, "文件(&F)");
  }
  EXPECT_EQ(texts().run, "Run");  // the translators left with their owners
}

TEST_F(ScopeTest, SettingsAreRememberedBetweenRuns) {
  StartOptions o;
  o.run = false;
  open(o);
  choose(kTimePerDiv, 2e-3);
  choose(kSweep, 0);
  choose(kTriggerSource, 3);
  window->trigger_level()->setValue(0.75);
  window->trigger_position()->setValue(10);
  window->trace_on(4)->setChecked(true);
  window->trace_on(0)->setChecked(false);
  window->trace_scale(1)->setCurrentIndex(window->trace_scale(1)->findData(0.5));
  window->trace_offset(1)->setValue(-1.5);
  window->history_seconds()->setValue(20);
  window.reset();
  open(o);
  EXPECT_EQ(window->history_seconds()->value(), 20);
  EXPECT_EQ(window->choice(kTimePerDiv)->currentText(), "2 ms");
  EXPECT_EQ(window->choice(kSweep)->currentText(), "Roll");
  EXPECT_EQ(window->choice(kTriggerSource)->currentText(), "AN4");
  EXPECT_DOUBLE_EQ(window->trigger_level()->value(), 0.75);
  EXPECT_EQ(window->trigger_position()->value(), 10);
  EXPECT_TRUE(window->trace_on(4)->isChecked());
  EXPECT_FALSE(window->trace_on(0)->isChecked());
  EXPECT_EQ(window->trace_scale(1)->currentText(), "500 mV");
  EXPECT_DOUBLE_EQ(window->trace_offset(1)->value(), -1.5);
  // --history wins over the remembered length.
  window.reset();
  o.historySeconds = 7;
  open(o);
  EXPECT_EQ(window->history_seconds()->value(), 7);
}

TEST_F(ScopeTest, SavesTheWindowAsCsvAndHdf5AndTheViewAsPng) {
  start_sim({kBoard});
  open();
  ASSERT_TRUE(wait_for([&] { return window->running(); })) << window->state_label()->text();
  choose(kSweep, 0);  // roll
  choose(kTimePerDiv, 10e-3);
  ASSERT_TRUE(wait_for([&] {
    const Frame& f = window->view()->frame();
    return f.state == FrameState::Roll && f.grid.column_first(0) > f.firstIndex;  // a full window
  }));
  window->stop_button()->click();
  window->tick();
  ASSERT_FALSE(window->running());
  const Frame& f = window->view()->frame();
  const uint64_t rows = f.grid.column_first(f.grid.columns) - f.grid.column_first(0);
  ASSERT_EQ(rows, 1000u);  // 100 ms at 10 kSPS

  QString error;
  ASSERT_TRUE(window->save_window("win.csv", acq::Format::Csv, &error)) << error.toStdString();
  QFile csv("win.csv");
  ASSERT_TRUE(csv.open(QIODevice::ReadOnly | QIODevice::Text));
  QStringList data;
  QString header;
  for (QTextStream in(&csv); !in.atEnd();) {
    const QString line = in.readLine();
    if (line.startsWith("index,")) header = line;
    else if (!line.startsWith('#')) data << line;
  }
  EXPECT_EQ(header, "index,time_s,AN1,AN2,AN3,AN4,AN5,AN6,AN7,AN8");
  ASSERT_EQ(static_cast<uint64_t>(data.size()), rows);
  EXPECT_EQ(data.front().section(',', 0, 0).toULongLong(), f.grid.column_first(0));
  // AN5 and AN6 are the simulator's 1.25 V and -2.5 V.
  EXPECT_NEAR(data.front().section(',', 6, 6).toDouble(), 1.25, 0.001);
  EXPECT_NEAR(data.back().section(',', 7, 7).toDouble(), -2.5, 0.001);

  ASSERT_TRUE(window->save_window("win.h5", acq::Format::Hdf5, &error)) << error.toStdString();
  const hid_t file = H5Fopen("win.h5", H5F_ACC_RDONLY, H5P_DEFAULT);
  ASSERT_GE(file, 0);
  const hid_t set = H5Dopen2(file, "/KX3A0017/codes", H5P_DEFAULT);
  ASSERT_GE(set, 0);
  hsize_t dims[2] = {};
  const hid_t space = H5Dget_space(set);
  H5Sget_simple_extent_dims(space, dims, nullptr);
  EXPECT_EQ(dims[0], rows);
  EXPECT_EQ(dims[1], 8u);
  H5Sclose(space);
  H5Dclose(set);
  H5Fclose(file);

  ASSERT_TRUE(window->save_png("view.png", &error)) << error.toStdString();
  const QImage png("view.png");
  EXPECT_EQ(png.size(), window->view()->size());
  // Saving over a directory fails with a message.
  EXPECT_FALSE(window->save_window(".", acq::Format::Csv, &error));
  EXPECT_FALSE(error.isEmpty());
}

// Whether `image` holds a pixel near `colour` inside `box`.
bool drawn_in(const QImage& image, const QRectF& box, const QColor& colour) {
  const QRect r = box.toAlignedRect().intersected(image.rect());
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) +
              std::abs(c.blue() - colour.blue()) < 60)
        return true;
    }
  return false;
}

QStringList label_texts(const ScopeView& v) {
  QStringList out;
  for (const GridLabel& l : v.grid_labels()) out << l.text;
  return out;
}

TEST_F(ScopeTest, TheGraticuleIsLabelledWithTheScalesAndTheTimeAndVoltsAtTheDivisions) {
  StartOptions o;
  o.run = false;
  open(o);
  choose(kTimePerDiv, 5e-3);
  choose(kSweep, 2);  // normal: time 0 at the trigger position
  choose(kTriggerSource, 1);
  window->trigger_position()->setValue(30);
  for (int ch = 0; ch < kChannels; ++ch) window->trace_on(ch)->setChecked(ch == 0 || ch == 1 || ch == 5);
  window->trace_scale(0)->setCurrentIndex(window->trace_scale(0)->findData(2.0));
  window->trace_scale(1)->setCurrentIndex(window->trace_scale(1)->findData(0.5));
  window->trace_offset(1)->setValue(1.0);
  window->trace_scale(5)->setCurrentIndex(window->trace_scale(5)->findData(0.01));
  window->tick();

  const QStringList expected{
      "AN1  2 V/div", "AN2  500 mV/div", "AN6  10 mV/div", "5 ms/div",
      // Ten divisions of 5 ms, the trigger 30 % from the left.
      "-15.00 ms", "-10.00 ms", "-5.000 ms", "0.000 s", "5.000 ms", "10.00 ms", "15.00 ms", "20.00 ms",
      "25.00 ms", "30.00 ms", "35.00 ms",
      // The trigger's trace (AN2, 0.5 V/div, +1 V offset) from the top line down.
      "500.0 mV", "0.000 V", "-500.0 mV", "-1.000 V", "-1.500 V", "-2.000 V", "-2.500 V"};
  ScopeView* v = window->view();
  EXPECT_EQ(label_texts(*v), expected);

  // Each is drawn where it says, in its trace's colour or the label grey,
  // inside the view and clear of the loss strip.
  const QImage image = v->grab().toImage();
  for (const GridLabel& l : v->grid_labels()) {
    EXPECT_TRUE(QRectF(v->rect()).contains(l.box)) << l.text;
    EXPECT_TRUE(drawn_in(image, l.box, l.colour)) << l.text;
  }
  EXPECT_EQ(v->grid_labels()[1].colour, QColor(0, 220, 255));  // AN2's cyan

  // Rolling, time 0 is the newest conversion at the right edge (the texts
  // after AN1's, AN6's and the time base's); with the trigger's trace off,
  // the volts are the first trace's.
  choose(kSweep, 0);
  window->trace_on(1)->setChecked(false);
  window->tick();
  const QStringList roll = label_texts(*v);
  EXPECT_EQ(roll.mid(3, 11), (QStringList{"-50.00 ms", "-45.00 ms", "-40.00 ms", "-35.00 ms", "-30.00 ms",
                                          "-25.00 ms", "-20.00 ms", "-15.00 ms", "-10.00 ms", "-5.000 ms",
                                          "0.000 s"}));
  EXPECT_EQ(roll.mid(14), (QStringList{"6.000 V", "4.000 V", "2.000 V", "0.000 V", "-2.000 V", "-4.000 V",
                                       "-6.000 V"}));
  window.reset();

  const auto chinese = install_translations(QLocale(QLocale::Chinese, QLocale::China));
  ASSERT_FALSE(chinese.empty());
  open(o);
  window->tick();
  EXPECT_TRUE(label_texts(*window->view()).contains("5 ms/格")) << label_texts(*window->view()).join('|').toStdString();
}

TEST(ScopeViewDrawing, MinMaxColumnsSpanTheirExtentWithTheFirstTraceInFront) {
  ScopeView v;
  v.resize(400, 248);  // a plot of 240 rows above the loss strip: 30 rows a volt at 1 V/div
  Frame f;
  f.state = FrameState::Roll;
  f.voltsPerCode = 1;
  f.rateHz = 1000;
  f.window = 4000;
  f.grid = {0, 10, 400};
  f.columns.assign(400, Extents{});
  for (auto& c : f.columns) {
    c[0] = {-1, 1};  // AN1 from -1 V to +1 V
    c[1] = {-3, 3};  // AN2 from -3 V to +3 V, behind it
  }
  TraceStyles styles{};
  for (int ch = 0; ch < kChannels; ++ch) styles[ch] = {ch < 2, ch == 0 ? QColor(255, 220, 0) : QColor(0, 220, 255), 1.0, 0.0};
  SweepSettings s;
  s.mode = SweepMode::Roll;
  s.secondsPerDiv = 0.4;
  s.columns = 400;
  v.show_frame(f, styles, s);
  const QImage image = v.grab().toImage();
  const int x = 230;  // clear of the labels
  auto at = [&](int y) { return image.pixelColor(x, y); };
  EXPECT_EQ(at(120), QColor(255, 220, 0));  // 0 V: both traces, AN1 in front
  EXPECT_EQ(at(91), QColor(255, 220, 0));   // just under +1 V
  EXPECT_EQ(at(60), QColor(0, 220, 255));   // +2 V: AN2 alone
  EXPECT_EQ(at(195), QColor(0, 220, 255));  // -2.5 V
  EXPECT_NE(at(15), QColor(0, 220, 255));   // above +3 V: neither
  EXPECT_NE(at(15), QColor(255, 220, 0));
}

// Rows of `image` in which column band [x0, x1) holds a pixel near `colour`.
std::set<int> rows_with(const QImage& image, const QColor& colour, int x0, int x1) {
  std::set<int> rows;
  for (int y = 0; y < image.height(); ++y)
    for (int x = x0; x < x1; ++x) {
      const QColor c = image.pixelColor(x, y);
      if (std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) +
              std::abs(c.blue() - colour.blue()) < 60) {
        rows.insert(y);
        break;
      }
    }
  return rows;
}

TEST_F(ScopeTest, ScreenshotOfASineAndASquareOnTwoChannels) {
  start_sim({kBoard});
  sim->setSignal(kBoard, 1, {.kind = sim::SignalKind::Sine, .amplitude = 3, .frequency = 50});
  sim->setSignal(kBoard, 2, {.kind = sim::SignalKind::Square, .amplitude = 2, .frequency = 100, .offset = -1});
  open();
  ASSERT_TRUE(wait_for([&] { return window->running(); })) << window->state_label()->text();
  trigger_on(*this, *window, 0, 5e-3, 50);
  window->set_cursor(0, 0.5);
  window->set_cursor(1, 0.6);
  ASSERT_TRUE(wait_for([&] { return triggered() && !cell(0, kFreq).isEmpty(); }));
  window->tick();
  const QString shot = QStringLiteral(KAVRIX_SCOPE_SHOT_DIR "/scope_sine_square.png");
  ASSERT_TRUE(window->grab().save(shot, "PNG")) << shot.toStdString();

  // In the view, at 2 V/div on 8 divisions: the sine (AN1, yellow) spans
  // +/-3 V, the square (AN2, cyan) sits on +1 V and -3 V.
  QImage view = window->view()->grab().toImage();
  ScopeView* v = window->view();
  {  // the traces alone: the labels in their colours are covered
    QPainter blank(&view);
    for (const GridLabel& l : v->grid_labels()) blank.fillRect(l.box.adjusted(-1, -1, 1, 1), Qt::black);
  }
  const int w = view.width();
  const auto sine = rows_with(view, QColor(255, 220, 0), 0, w);
  ASSERT_FALSE(sine.empty());
  EXPECT_NEAR(*sine.begin(), v->y_of(0, 3.0), 3);
  EXPECT_NEAR(*sine.rbegin(), v->y_of(0, -3.0), 3);
  // The square draws only its two levels, but for the columns of its edges.
  const double up = v->y_of(1, 1.0), down = v->y_of(1, -3.0);
  int flat = 0, highs = 0, lows = 0;
  for (int x = 0; x < w; ++x) {
    const auto rows = rows_with(view, QColor(0, 220, 255), x, x + 1);
    const bool high = !rows.empty() && std::abs(*rows.begin() - up) <= 3 && std::abs(*rows.rbegin() - up) <= 3;
    const bool low = !rows.empty() && std::abs(*rows.begin() - down) <= 3 && std::abs(*rows.rbegin() - down) <= 3;
    flat += high || low;
    highs += high;
    lows += low;
  }
  EXPECT_GT(flat, w * 9 / 10);
  EXPECT_GT(highs, w / 3);
  EXPECT_GT(lows, w / 3);
  EXPECT_EQ(window->lost_label()->text(), "Lost: 0");
  EXPECT_TRUE(window->lost_label()->styleSheet().isEmpty());
  std::cout << "screenshot: " << shot.toStdString() << "\n";
}

}  // namespace
}  // namespace kavrix::scope::test
