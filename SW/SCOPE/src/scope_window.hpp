// The scope's main window: board chooser, Run/Stop/Single, acquisition and
// time-base settings, eight traces, the view, cursor readouts,
// measurements, status and saving.
#pragma once

#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <array>
#include <functional>
#include <memory>
#include <optional>

#include <kavrix/acq/board.hpp>
#include <kavrix/acq/formats.hpp>
#include <kavrix/acq/hotplug.hpp>

#include "acquisition.hpp"
#include "background.hpp"
#include "choices.hpp"
#include "memory_budget.hpp"
#include "remote.hpp"
#include "scope_view.hpp"
#include "sweep.hpp"
#include "thread_handoff.hpp"

class QAction;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QSpinBox;
class QTableWidget;
class QTimer;
class QToolButton;

namespace kavrix::scope {

struct StartOptions {
  QString device;              // -d: this board only; empty: the first free one
  double historySeconds = 0;   // 0: the remembered value (100 s at first)
  bool run = true;             // open a board and run at once
  int frameMs = 33;            // the display's period (at most 30 frames a second); 0: the caller calls tick()
  // A remote board's runs from a JetStream stream instead of local boards:
  // view-only, `device` picks the board among the stream's.
  std::optional<RemoteOptions> remote;
  int remotePollMs = 2000;     // how often the stream's runs are listed
  // MemAvailable as the history's budget reads it (half of it may be
  // taken); empty: /proc/meminfo's, read before each new history.
  MemAvailableSource memAvailable;
  // The file a window is saved into; empty: the acquisition library's
  // writers (make_window_sink). Called on the window's background thread.
  std::function<std::unique_ptr<acq::Sink>(const std::string& path, acq::Format)> makeSink;
};

enum class SaveKind { Png, Hdf5, Csv };

class ScopeWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit ScopeWindow(const StartOptions& options, QWidget* parent = nullptr);
  ~ScopeWindow() override;

  // Controls, for the window's own use and for tests that drive it.
  ScopeView* view() const { return view_; }
  QComboBox* choice(ChoiceId id) const { return choices_[id]; }
  QComboBox* boards() const { return boards_; }
  QPushButton* run_button() const { return run_; }
  QPushButton* stop_button() const { return stop_; }
  QPushButton* single_button() const { return single_; }
  QDoubleSpinBox* trigger_level() const { return level_; }
  QSpinBox* trigger_position() const { return position_; }
  QSpinBox* history_seconds() const { return history_; }
  QCheckBox* trace_on(int ch) const { return traces_[ch].on; }
  QComboBox* trace_scale(int ch) const { return traces_[ch].scale; }
  QDoubleSpinBox* trace_offset(int ch) const { return traces_[ch].offset; }
  QLabel* cursor_readout() const { return cursorText_; }
  QTableWidget* measurements() const { return table_; }
  QLabel* lost_label() const { return lost_; }
  QLabel* rate_label() const { return rate_; }
  QLabel* state_label() const { return state_; }
  QLabel* fifo_label() const { return fifo_; }

  bool running() const { return acquisition_ != nullptr; }
  // The remote run followed (or last followed), empty for a local board.
  const std::string& remote_run() const { return remoteRun_; }
  // The run in progress, if any (its stream's progress and loss by cause).
  const Acquisition* acquisition() const { return acquisition_.get(); }
  // The capture shown: the run in progress, or the last one after it stopped.
  std::shared_ptr<Capture> capture() const { return capture_; }
  uint64_t lost() const { return lost_count_; }
  void set_cursor(int c, double fraction);
  void set_trace_colour(int ch, const QColor& colour);

  // Saves the view as PNG, or the conversions in the window through the
  // acquisition library's writers, on the caller's thread. False with
  // `error` set on failure.
  bool save_png(const QString& path, QString* error = nullptr) const;
  bool save_window(const QString& path, acq::Format format, QString* error = nullptr) const;

  // What the window's background thread is doing (saving, opening a remote
  // run), as the status bar says it; empty when it is idle. While busy, the
  // controls that would start another save or open are disabled.
  const QString& busy() const { return busy_; }
  // The dialog refusing a history too large for the memory, while it is open.
  QMessageBox* history_refusal() const { return refusal_; }

 public slots:
  void run();
  void stop();
  void single();
  void refresh_boards();
  // Saves on the background thread, as the File menu does: the status bar
  // says it is saving, then "Saved ..." or the error (also in a dialog).
  void save_in_background(const QString& path, kavrix::scope::SaveKind kind);
  // One display frame (the timer's tick).
  void tick();

 private:
  struct TraceRow {
    QCheckBox* on = nullptr;
    QToolButton* colour = nullptr;
    QComboBox* scale = nullptr;
    QDoubleSpinBox* offset = nullptr;
  };
  QWidget* build_controls();
  QWidget* build_readouts();
  void build_menu();
  void start();
  void open_board(const QString& serial);
  void close_board();
  // A remote stream: the chooser and the run to follow from the watch's
  // newest list; start_remote() follows the chosen run.
  void refresh_remote();
  void start_remote();
  std::optional<RemoteRun> wanted_run() const;
  void show_published(const std::vector<int>& channels);
  void user_stop();
  void settings_changed();
  void restart_if_running();
  SweepSettings sweep_settings() const;
  TraceStyles trace_styles() const;
  void show_status();
  void show_readouts(const Frame& f);
  double value(ChoiceId id) const;
  void load_settings();
  void save_settings() const;
  void save_dialog(SaveKind kind);
  // The background thread's work and its answers.
  struct Opened;
  void opened(uint64_t ticket, const RemoteRun& run, Opened result);
  void saved(const QString& path, const QString& error);
  void set_busy(const QString& what);
  void resume_deferred();
  void retire(std::unique_ptr<Acquisition> acquisition);
  // Whether a history of historySeconds_ at `rateHz` fits the memory now;
  // when not, says so with the longest that does and stops following.
  bool history_fits(const HistoryFit& fit, double rateHz);

  StartOptions options_;
  double historySeconds_ = 100;
  std::unique_ptr<acq::Board> board_;
  std::unique_ptr<Acquisition> acquisition_;
  std::shared_ptr<Capture> capture_;
  std::unique_ptr<acq::Subscription> hotplug_;
  std::unique_ptr<RemoteWatch> remote_;
  bool follow_ = true;           // remote: Run in force (Stop clears it)
  std::string remoteSerial_;     // remote: the board shown
  std::string remoteRun_;        // remote: the run followed, or last followed
  std::string endedRun_;         // remote: a run seen to end, not followed again by itself
  std::string fixedRun_;         // remote: --run's id, until another board is chosen
  QString remoteProblem_;        // remote: why no run is followed (connection, no run yet)
  std::array<std::optional<bool>, kChannels> forcedOff_{};  // remote: unpublished traces' own setting
  Sweeper sweeper_;
  bool single_mode_ = false;  // Single pressed since the last Run: normal sweep, stop at a trigger
  uint64_t lost_count_ = 0;
  double fifo_fill_ = 0;
  QString problem_;  // why nothing runs, when nothing does
  std::array<double, 2> cursors_{0.25, 0.75};
  std::array<QColor, kChannels> colours_;

  ScopeView* view_ = nullptr;
  std::array<QComboBox*, kChoiceCount> choices_{};
  QComboBox* boards_ = nullptr;
  QPushButton* run_ = nullptr;
  QPushButton* stop_ = nullptr;
  QPushButton* single_ = nullptr;
  QDoubleSpinBox* level_ = nullptr;
  QSpinBox* position_ = nullptr;
  QSpinBox* history_ = nullptr;
  std::array<TraceRow, kChannels> traces_{};
  QLabel* cursorText_ = nullptr;
  QTableWidget* table_ = nullptr;
  QLabel* state_ = nullptr;
  QLabel* rate_ = nullptr;
  QLabel* fifo_ = nullptr;
  QLabel* lost_ = nullptr;
  QTimer* timer_ = nullptr;
  std::array<QAction*, 3> saveActions_{};
  QPointer<QMessageBox> refusal_;

  QString busy_;               // what the background thread is doing; empty: idle
  bool opening_ = false;       // remote: a run is being opened in the background
  uint64_t openTicket_ = 0;    // the open wanted; one with another ticket is thrown away
  bool deferred_ = false;      // remote: an open was asked for while busy
  // Carries the answers of background work and the news of the hot-plug and
  // remote-watch threads to this window's thread; a child, so it outlives
  // every member that sends to it.
  ThreadHandoff* handoff_;
  // Its jobs use the watch and the captures: the destructor ends it first.
  std::unique_ptr<Background> background_;
};

}  // namespace kavrix::scope
