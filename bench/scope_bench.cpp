// kavrix-scope's drawing figures.
//
//   kavrix_scope_bench live SECONDS [SECONDS_PER_DIV]
//     The window (1600 x 900, QT_QPA_PLATFORM as set, offscreen by the
//     script) on the first board, eight traces at 200 kSPS, auto sweep on
//     AN1, a frame every 33 ms for SECONDS after a 2 s warm-up. Prints the
//     process's CPU over wall time, the frame time's percentiles (the
//     window's tick and a synchronous repaint of the whole window) and the
//     conversions lost.
//   kavrix_scope_bench cost CONVERSIONS [FRAMES]
//     No board: a history of 100 s at 200 kSPS filled with eight signals,
//     rolled with CONVERSIONS across a 1600 x 900 view. Each frame first
//     appends 33 ms of new conversions (the acquisition thread's work, not
//     timed), then draws: the sweep, its columns and measurements, and a
//     paint of the view into an image (timed). Prints the percentiles.
//     Under callgrind, --toggle-collect=*draw_frame* counts a frame's
//     instructions.
#include <time.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <kavrix/acq/boards.hpp>
#include <kavrix/acq/hotplug.hpp>

#include "choices.hpp"
#include "scope_view.hpp"
#include "scope_window.hpp"
#include "sweep.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>

namespace {

using namespace kavrix::scope;
constexpr double kSampleRate = 200000;
constexpr int kPeriod = 4000;  // 50 Hz at 200 kSPS

double process_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The calling thread's CPU time: what a frame costs, whatever else the
// machine runs meanwhile.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto k = static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(v.size()))) - 1;
  return v[std::min(k, v.size() - 1)];
}

void print_times(const char* what, const std::vector<double>& ms) {
  std::printf("%s: frames %zu, median %.3f ms, p99 %.3f ms, max %.3f ms\n", what, ms.size(), percentile(ms, 50),
              percentile(ms, 99), percentile(ms, 100));
}

void choose(ScopeWindow& w, ChoiceId id, double v) {
  QComboBox* box = w.choice(id);
  const int i = box->findData(v);
  if (i < 0) {
    std::fprintf(stderr, "no choice %g\n", v);
    std::exit(2);
  }
  box->setCurrentIndex(i);
}

int live(double seconds, double perDiv) {
  StartOptions o;
  o.frameMs = 0;  // frames driven and timed here
  ScopeWindow w(o);
  w.resize(1600, 900);
  w.show();
  choose(w, kRate, kSampleRate);
  choose(w, kOversampling, 1);
  choose(w, kTimePerDiv, perDiv);
  choose(w, kSweep, 1);  // auto
  choose(w, kTriggerSource, 0);
  w.trigger_level()->setValue(0);
  for (int ch = 0; ch < kChannels; ++ch) w.trace_on(ch)->setChecked(true);

  QElapsedTimer wait;
  wait.start();
  while (!w.running() && wait.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  if (!w.running()) {
    std::fprintf(stderr, "no board ran: %s\n", qPrintable(w.state_label()->text()));
    return 1;
  }
  std::vector<double> frames, frameCpu;
  frames.reserve(static_cast<std::size_t>(seconds * 31));
  frameCpu.reserve(static_cast<std::size_t>(seconds * 31));
  double cpu0 = 0;
  const auto t0 = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point measuredFrom{};
  bool measuring = false;
  QTimer timer;
  timer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    const auto now = std::chrono::steady_clock::now();
    if (!measuring && now - t0 >= std::chrono::seconds(2)) {
      measuring = true;
      measuredFrom = now;
      cpu0 = process_cpu_s();
    }
    const auto a = std::chrono::steady_clock::now();
    const double c0 = thread_cpu_ms();
    w.tick();
    w.repaint();
    const double c1 = thread_cpu_ms();
    const auto b = std::chrono::steady_clock::now();
    if (measuring) {
      frames.push_back(std::chrono::duration<double, std::milli>(b - a).count());
      frameCpu.push_back(c1 - c0);
    }
    if (measuring && now - measuredFrom >= std::chrono::duration<double>(seconds)) QCoreApplication::quit();
  });
  timer.start(33);
  QCoreApplication::exec();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - measuredFrom).count();
  const double cpu = process_cpu_s() - cpu0;
  const auto progress = w.acquisition() ? w.acquisition()->progress() : kavrix::acq::SourceProgress{};
  const Frame& f = w.view()->frame();
  std::printf("live: 8 channels at %.0f S/s, %g s/div, view %dx%d in a 1600x900 window, %.1f s\n", f.rateHz, perDiv,
              w.view()->width(), w.view()->height(), wall);
  std::printf("cpu: %.3f s over %.3f s wall = %.2f %% of a core\n", cpu, wall, cpu / wall * 100);
  print_times("frame (wall)", frames);
  print_times("frame (CPU of the drawing thread)", frameCpu);
  std::printf("frame rate: %.2f per second\n", static_cast<double>(frames.size()) / wall);
  std::printf("lost: %llu (status \"%s\"; FIFO %llu, scope's ring %llu), delivered %llu\n",
              static_cast<unsigned long long>(w.lost()), qPrintable(w.lost_label()->text()),
              static_cast<unsigned long long>(progress.lost[0]), static_cast<unsigned long long>(progress.lost[1]),
              static_cast<unsigned long long>(progress.delivered));
  return w.lost() == 0 ? 0 : 1;
}

// Eight signals: sines of a few frequencies, a square, and a one-conversion
// spike every 100 000 conversions on AN1.
void fill(std::vector<int16_t>& codes, uint64_t first, uint64_t n) {
  static const std::vector<int16_t> sine = [] {
    std::vector<int16_t> t(kPeriod);
    for (int k = 0; k < kPeriod; ++k) t[k] = static_cast<int16_t>(std::lround(20000 * std::sin(2 * M_PI * k / kPeriod)));
    return t;
  }();
  codes.resize(n * kChannels);
  for (uint64_t k = 0; k < n; ++k) {
    const uint64_t i = first + k;
    int16_t* row = &codes[k * kChannels];
    for (int ch = 0; ch < 7; ++ch) row[ch] = sine[(i * static_cast<uint64_t>(ch + 1)) % kPeriod];  // 50 .. 350 Hz
    row[7] = (i / 1000) % 2 ? 20000 : -20000;  // a 100 Hz square
    if (i % 100000 == 0) row[0] = 32767;
  }
}

__attribute__((noinline)) void draw_frame(Sweeper& sweeper, const std::shared_ptr<Capture>& capture,
                                          const SweepSettings& s, Sweeper::Clock::time_point now, ScopeView& view,
                                          const TraceStyles& styles, QImage& image) {
  Frame f = sweeper.next(capture, s, now);
  view.show_frame(std::move(f), styles, s);
  view.render(&image);
}

int cost(uint64_t conversions, int frames) {
  const uint64_t history = 100 * static_cast<uint64_t>(kSampleRate);
  auto capture = std::make_shared<Capture>(history, 0, kSampleRate, 10.0 / 32768);
  std::vector<int16_t> codes;
  const uint64_t chunk = 1 << 16;
  uint64_t end = 0;
  for (; end < conversions; end += chunk) {
    fill(codes, end, chunk);
    capture->history.append(end, codes);
  }
  ScopeView view;
  view.resize(1600, 900);
  QImage image(view.size(), QImage::Format_RGB32);
  TraceStyles styles{};
  const QColor colours[kChannels] = {QColor(255, 220, 0),  QColor(0, 220, 255),   QColor(255, 80, 255),
                                     QColor(80, 255, 80),  QColor(255, 140, 40),  QColor(120, 140, 255),
                                     QColor(255, 90, 90),  QColor(200, 200, 200)};
  for (int ch = 0; ch < kChannels; ++ch) styles[ch] = {true, colours[ch], 2.0, 0.0};
  SweepSettings s;
  s.mode = SweepMode::Roll;
  s.secondsPerDiv = static_cast<double>(conversions) / (kDivisionsX * kSampleRate);
  s.columns = view.width();
  Sweeper sweeper;
  auto now = Sweeper::Clock::now();
  const auto perFrame = static_cast<uint64_t>(kSampleRate / 30);
  std::vector<double> ms, cpu;
  for (int k = 0; k < frames + 5; ++k) {
    fill(codes, end, perFrame);
    {
      std::lock_guard lock(capture->mutex);
      capture->history.append(end, codes);
    }
    end += perFrame;
    now += std::chrono::milliseconds(33);
    const auto a = std::chrono::steady_clock::now();
    const double c0 = thread_cpu_ms();
    draw_frame(sweeper, capture, s, now, view, styles, image);
    const double c1 = thread_cpu_ms();
    const auto b = std::chrono::steady_clock::now();
    if (k >= 5) {
      ms.push_back(std::chrono::duration<double, std::milli>(b - a).count());
      cpu.push_back(c1 - c0);
    }
  }
  const Frame& f = view.frame();
  std::printf("cost: %llu conversions on screen (%.3g s/div), %s, %zu columns\n",
              static_cast<unsigned long long>(f.window), s.secondsPerDiv, f.grid.fine() ? "fine" : "min/max",
              f.columns.size());
  print_times("frame (wall)", ms);
  print_times("frame (CPU)", cpu);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  kavrix::acq::set_trace(false);
  if (argc >= 3 && std::strcmp(argv[1], "live") == 0)
    return live(std::atof(argv[2]), argc >= 4 ? std::atof(argv[3]) : 10e-3);
  if (argc >= 3 && std::strcmp(argv[1], "cost") == 0)
    return cost(std::strtoull(argv[2], nullptr, 10), argc >= 4 ? std::atoi(argv[3]) : 200);
  std::fprintf(stderr, "usage: kavrix_scope_bench live SECONDS [SECONDS_PER_DIV] | cost CONVERSIONS [FRAMES]\n");
  return 2;
}
