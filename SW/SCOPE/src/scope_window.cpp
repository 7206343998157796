/*
 * Runs the oscilloscope's main window: it builds the controls, opens a local board or a run of a
 * remote stream, and makes a new frame from the capture on each tick(). Both sources end in the
 * same pair, `acquisition_`, which is dropped on stop(), and `capture_`, which stays so that a
 * stopped trace can still be measured and saved. Network waits and background saves run as jobs
 * that touch no widget; each hands back an answer that updates the window. `busy_` admits one such
 * open or save at a time, `deferred_` remembers an open that had to wait, and `openTicket_` tells
 * an outdated open from the current one.
 */
#include "scope_window.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QStatusBar>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include <kavrix/acq/boards.hpp>
#include <kavrix/acq/error.hpp>

#include "format.hpp"
#include "save_window.hpp"

namespace kavrix::scope {

namespace {

// Indexed by channel, 0 for AN1. load_settings() falls back to these when no colour is stored or
// the stored text is not a colour.
const std::array<QColor, kChannels> kDefaultColours{
    QColor(255, 220, 0),  QColor(0, 220, 255),   QColor(255, 80, 255), QColor(80, 255, 80),
    QColor(255, 140, 40), QColor(120, 140, 255), QColor(255, 90, 90),  QColor(200, 200, 200)};
// Column numbers of the readout table. The order must match the header labels in build_readouts(),
// and kColumns, being last, is their count.
enum Column { kC1, kC2, kMean, kRms, kMin, kMax, kPp, kFreq, kColumns };

QString choice_text(const ChoiceValue& v) { return QCoreApplication::translate("Choices", v.text); }

// Picks the entry nearest to `v`, since a stored setting or a remote run's rate need not be in the
// list. With entries 1, 2 and 5, a value of 3 selects 2; on a tie the earlier entry stays, because
// only a strictly smaller distance replaces it.
void select_value(QComboBox* box, double v) {
  int best = 0;
  for (int i = 0; i < box->count(); ++i)
    if (std::abs(box->itemData(i).toDouble() - v) < std::abs(box->itemData(best).toDouble() - v)) best = i;
  box->setCurrentIndex(best);
}

// The number travels as the item's data, which value() and trace_styles() read back, so the text
// can be translated freely.
QComboBox* combo_of(std::span<const ChoiceValue> values, QWidget* parent) {
  auto* box = new QComboBox(parent);
  for (const auto& v : values) box->addItem(choice_text(v), v.value);
  return box;
}

void swatch(QToolButton* b, const QColor& c) {
  b->setStyleSheet(QStringLiteral("background-color: %1; border: 1px solid #444;").arg(c.name()));
}

constexpr int kNoticeMs = 10000;  // how long a save's result stays in the status bar

using SinkMaker = std::function<std::unique_ptr<acq::Sink>(const std::string&, acq::Format)>;

// Writes the window into a new file; the error's text, empty when saved.
// Any thread.
std::string write_file(Capture& capture, uint64_t a, uint64_t b, const std::string& path, acq::Format format,
                       const SinkMaker& make) {
  try {
    // `make` is options_.makeSink: when it is set, its sink takes the place of the usual file
    // writer.
    const auto sink = make ? make(path, format) : make_window_sink(path, format);
    write_window(capture, a, b, *sink);
    return {};
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Rounds up, so that a part of a MiB counts as a whole one: 1048577 bytes shift down to 1, and the
// leftover byte makes it 2.
QString mebibytes(uint64_t bytes) { return QString::number((bytes >> 20) + ((bytes & 0xFFFFF) != 0)); }

}  // namespace

// What following a run gave: the acquisition, or why there is none.
struct ScopeWindow::Opened {
  // The job in start_remote() fills one of these three. opened() looks at the error first, then at
  // the refusal, and takes the acquisition only when neither is set.
  std::unique_ptr<Acquisition> acquisition;
  std::optional<HistoryFit> refused;
  QString error;
};

// The order of the steps matters. The view and the controls come first because load_settings()
// writes into them; the source is set up next; refresh_boards() comes last, as it may open a local
// board at once and start it with the settings just loaded.
ScopeWindow::ScopeWindow(const StartOptions& options, QWidget* parent)
    : QMainWindow(parent), options_(options),
      handoff_(new ThreadHandoff(this)),
      background_(std::make_unique<Background>(*handoff_)) {
  colours_ = kDefaultColours;
  setWindowTitle(QStringLiteral("kavrix-scope"));
  auto* central = new QWidget(this);
  auto* outer = new QHBoxLayout(central);
  auto* left = new QVBoxLayout;
  view_ = new ScopeView(central);
  left->addWidget(view_, 1);
  left->addWidget(build_readouts());
  outer->addLayout(left, 1);
  outer->addWidget(build_controls());
  setCentralWidget(central);
  build_menu();

  state_ = new QLabel(this);
  rate_ = new QLabel(this);
  fifo_ = new QLabel(this);
  lost_ = new QLabel(this);
  statusBar()->addWidget(state_, 1);
  statusBar()->addPermanentWidget(rate_);
  statusBar()->addPermanentWidget(fifo_);
  statusBar()->addPermanentWidget(lost_);

  load_settings();
  // A length given at the start wins over the stored one. save_settings() writes the length in
  // force, so it also becomes the stored one.
  if (options_.historySeconds > 0) historySeconds_ = options_.historySeconds;
  {
    // Without the block, valueChanged would write the box's figure back into historySeconds_: 2500
    // s asked for would become 1000 s.
    QSignalBlocker block(history_);
    // Shown within the box's range; the length in force stays as asked.
    history_->setValue(static_cast<int>(std::lround(std::clamp(historySeconds_, 1.0, 1000.0))));
  }
  connect(view_, &ScopeView::cursorMoved, this, &ScopeWindow::set_cursor);

  if (options_.remote) {
    // View-only: what would command the board is the publisher's to set.
    for (int id = 0; id <= kOversampling; ++id) choices_[id]->setEnabled(false);
    fifo_->hide();  // the remote board's FIFO is not carried
    // This only permits following. The run itself is opened by refresh_remote(), once the watch
    // has listed one that matches.
    follow_ = options_.run;
    fixedRun_ = options_.remote->run;
    // Serials are compared as exact text further down, so the one given is first brought to the
    // library's upper-case form.
    remoteSerial_ = acq::upper_serial(options_.device.toStdString());
    try {
      // The watch polls on its own thread: only hand the news over.
      remote_ = std::make_unique<RemoteWatch>(
          *options_.remote,
          [this] { handoff_->send([this] { refresh_boards(); }); },
          options_.remotePollMs);
      remoteProblem_ = tr("Connecting to %1").arg(QString::fromStdString(remote_->where()));
      setWindowTitle(QStringLiteral("kavrix-scope — %1").arg(QString::fromStdString(remote_->where())));
    } catch (const acq::Error& e) {
      // remote_ stays null in this case. wanted_run(), refresh_remote() and start_remote() each
      // test for that, so the window stays usable and shows the reason in its status bar.
      problem_ = QString::fromStdString(e.what());
    }
  } else {
    // The library calls this on its monitor thread: only hand the news over.
    hotplug_ = std::make_unique<acq::Subscription>([this](const acq::HotplugEvent&) {
      handoff_->send([this] { refresh_boards(); });
    });
  }
  timer_ = new QTimer(this);
  connect(timer_, &QTimer::timeout, this, &ScopeWindow::tick);
  // With 0 no timer runs, and a frame is made only when something calls tick(), as set_cursor()
  // does.
  if (options_.frameMs > 0) timer_->start(options_.frameMs);
  // Called after the subscription or the watch is in place, so that a board arriving in between
  // still brings a refresh of its own.
  refresh_boards();
  show_status();
}

// background_ must go first: its jobs hold a bare pointer to remote_, and their answers one to the
// window. The hot-plug subscription and the watch follow, which ends their callbacks. The settings
// can still be read here because the child widgets live until the base class's destructor.
// acquisition_ is dropped in the body, hence before the member board_ it was built on.
ScopeWindow::~ScopeWindow() {
  background_.reset();  // ends with the jobs in hand, each bounded by its timeouts
  hotplug_.reset();
  remote_.reset();
  save_settings();
  acquisition_.reset();
}

QWidget* ScopeWindow::build_controls() {
  auto* panel = new QWidget(this);
  auto* col = new QVBoxLayout(panel);

  auto* buttons = new QHBoxLayout;
  run_ = new QPushButton(tr("Run"), panel);
  stop_ = new QPushButton(tr("Stop"), panel);
  single_ = new QPushButton(tr("Single"), panel);
  for (auto* b : {run_, stop_, single_}) buttons->addWidget(b);
  connect(run_, &QPushButton::clicked, this, &ScopeWindow::run);
  connect(stop_, &QPushButton::clicked, this, &ScopeWindow::user_stop);
  connect(single_, &QPushButton::clicked, this, &ScopeWindow::single);

  auto* boardRow = new QFormLayout;
  boards_ = new QComboBox(panel);
  boardRow->addRow(tr("Board"), boards_);
  // `activated` fires only when the user picks an entry, so the setCurrentIndex() calls made while
  // refreshing the list do not come back here and reopen a board.
  connect(boards_, &QComboBox::activated, this, [this](int i) {
    const QString serial = boards_->itemData(i).toString();
    if (options_.remote) {
      if (serial.toStdString() == remoteSerial_) return;
      remoteSerial_ = serial.toStdString();
      fixedRun_.clear();  // a run id names one board's run
      stop();
      // start_remote() finds nothing to open when the chosen board has no run yet. With follow_
      // set and endedRun_ empty, a later refresh_remote() opens the run as soon as it is listed.
      follow_ = true;
      endedRun_.clear();
      problem_.clear();
      start_remote();
      return;
    }
    // Picking the board that is already open does nothing; opening it again would throw away the
    // running capture.
    if (!board_ || serial != QString::fromStdString(board_->serial())) open_board(serial);
  });
  col->addLayout(boardRow);
  col->addLayout(buttons);

  auto* acqBox = new QGroupBox(tr("Acquisition"), panel);
  auto* acqForm = new QFormLayout(acqBox);
  auto* timeBox = new QGroupBox(tr("Time base and trigger"), panel);
  auto* timeForm = new QFormLayout(timeBox);
  for (int id = 0; id < kChoiceCount; ++id) {
    const Choice& c = choices()[static_cast<std::size_t>(id)];
    // The ids up to and including kOversampling are the board's own settings. The constructor,
    // which disables them for a remote run, and save_settings(), which then skips them, rely on
    // the same split.
    auto* form = id <= kOversampling ? acqForm : timeForm;
    choices_[id] = combo_of(c.values, panel);
    form->addRow(QCoreApplication::translate("Choices", c.label), choices_[id]);
    const bool acquisition = id <= kOversampling;
    // Connected after combo_of() has filled the box, so adding the items triggers nothing. A board
    // setting needs a new capture to take effect; the time base and trigger settings only change
    // how the next frame is made from the capture there is.
    connect(choices_[id], &QComboBox::currentIndexChanged, this, [this, acquisition] {
      if (acquisition) restart_if_running();
      settings_changed();
    });
  }
  // How much the scope keeps; a new length takes effect with a new capture.
  history_ = new QSpinBox(panel);
  // The range is set before the signal is connected: it moves the box from its default of 0 to 1,
  // which would otherwise be taken as a length chosen by the user.
  history_->setRange(1, 1000);
  history_->setSuffix(QStringLiteral(" s"));
  acqForm->addRow(tr("History"), history_);
  connect(history_, &QSpinBox::valueChanged, this, [this](int v) {
    historySeconds_ = v;
    restart_if_running();
  });
  level_ = new QDoubleSpinBox(panel);
  level_->setRange(-10, 10);
  level_->setDecimals(3);
  level_->setSingleStep(0.1);
  level_->setSuffix(QStringLiteral(" V"));
  position_ = new QSpinBox(panel);
  position_->setRange(0, 100);
  position_->setSuffix(QStringLiteral(" %"));
  timeForm->addRow(tr("Level"), level_);
  timeForm->addRow(tr("Position"), position_);
  connect(level_, &QDoubleSpinBox::valueChanged, this, &ScopeWindow::settings_changed);
  connect(position_, &QSpinBox::valueChanged, this, &ScopeWindow::settings_changed);
  col->addWidget(acqBox);
  col->addWidget(timeBox);

  auto* traceBox = new QGroupBox(tr("Traces"), panel);
  auto* grid = new QGridLayout(traceBox);
  grid->addWidget(new QLabel(tr("V/div"), traceBox), 0, 2);
  grid->addWidget(new QLabel(tr("Offset"), traceBox), 0, 3);
  for (int ch = 0; ch < kChannels; ++ch) {
    TraceRow& r = traces_[ch];
    r.on = new QCheckBox(QStringLiteral("AN%1").arg(ch + 1), traceBox);
    r.colour = new QToolButton(traceBox);
    r.colour->setFixedSize(18, 18);
    r.scale = combo_of(volts_per_div(), traceBox);
    r.offset = new QDoubleSpinBox(traceBox);
    r.offset->setRange(-20, 20);
    r.offset->setDecimals(2);
    r.offset->setSingleStep(0.1);
    r.offset->setSuffix(QStringLiteral(" V"));
    grid->addWidget(r.on, ch + 1, 0);
    grid->addWidget(r.colour, ch + 1, 1);
    grid->addWidget(r.scale, ch + 1, 2);
    grid->addWidget(r.offset, ch + 1, 3);
    connect(r.colour, &QToolButton::clicked, this, [this, ch] {
      const QColor c = QColorDialog::getColor(colours_[ch], this);
      // An invalid colour means that the dialog was cancelled.
      if (c.isValid()) set_trace_colour(ch, c);
    });
  }
  col->addWidget(traceBox);
  col->addStretch(1);
  return panel;
}

QWidget* ScopeWindow::build_readouts() {
  auto* box = new QWidget(this);
  auto* v = new QVBoxLayout(box);
  v->setContentsMargins(0, 0, 0, 0);
  cursorText_ = new QLabel(box);
  cursorText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  table_ = new QTableWidget(kChannels, kColumns, box);
  table_->setHorizontalHeaderLabels({tr("Cursor 1"), tr("Cursor 2"), tr("Mean"), tr("RMS"), tr("Min"), tr("Max"),
                                     tr("P-P"), tr("Frequency")});
  QStringList rows;
  for (int ch = 0; ch < kChannels; ++ch) rows << QStringLiteral("AN%1").arg(ch + 1);
  table_->setVerticalHeaderLabels(rows);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  // The row height of 18 is used again in the fixed height below, so that the eight rows (144
  // pixels) fit without scrolling; change both together.
  table_->verticalHeader()->setDefaultSectionSize(18);
  table_->setFixedHeight(table_->horizontalHeader()->sizeHint().height() + 18 * kChannels + 4);
  // Every cell gets its item here, once, because show_readouts() uses the result of item() without
  // testing it for null.
  for (int r = 0; r < kChannels; ++r)
    for (int c = 0; c < kColumns; ++c) table_->setItem(r, c, new QTableWidgetItem);
  v->addWidget(cursorText_);
  v->addWidget(table_);
  return box;
}

void ScopeWindow::build_menu() {
  QMenu* file = menuBar()->addMenu(tr("&File"));
  // Kept so that set_busy() can disable the three entries while a job is in hand.
  saveActions_ = {file->addAction(tr("Save view as PNG..."), this, [this] { save_dialog(SaveKind::Png); }),
                  file->addAction(tr("Save window as HDF5..."), this, [this] { save_dialog(SaveKind::Hdf5); }),
                  file->addAction(tr("Save window as CSV..."), this, [this] { save_dialog(SaveKind::Csv); })};
  file->addSeparator();
  file->addAction(tr("Quit"), this, &QWidget::close);
}

void ScopeWindow::save_dialog(SaveKind kind) {
  // Indexed by SaveKind, so the order must be that of the enum. QT_TR_NOOP only marks the texts
  // for translation; tr() looks them up at the time of use.
  static const char* const kFilters[] = {QT_TR_NOOP("PNG images (*.png)"), QT_TR_NOOP("HDF5 files (*.h5)"),
                                         QT_TR_NOOP("CSV files (*.csv)")};
  const QString path =
      QFileDialog::getSaveFileName(this, tr("Save"), QString(), tr(kFilters[static_cast<int>(kind)]));
  // The path is empty when the dialog was cancelled.
  if (!path.isEmpty()) save_in_background(path, kind);
}

double ScopeWindow::value(ChoiceId id) const { return choices_[id]->currentData().toDouble(); }

SweepSettings ScopeWindow::sweep_settings() const {
  SweepSettings s;
  s.secondsPerDiv = value(kTimePerDiv);
  // Single overrides the sweep box with Normal for as long as it is in force, and tick() stops the
  // capture at the first fresh trigger. run() gives the box its say again.
  s.mode = single_mode_ ? SweepMode::Normal : static_cast<SweepMode>(static_cast<int>(value(kSweep)));
  s.triggerChannel = static_cast<int>(value(kTriggerSource));
  s.slope = value(kSlope) == 0 ? Slope::Rising : Slope::Falling;
  s.triggerLevelV = level_->value();
  // The box holds percent and the sweep a fraction of the width: 25 % becomes 0.25.
  s.pretrigger = position_->value() / 100.0;
  s.cursors = cursors_;
  // One column for each pixel of the view's width, and at least one while the view has no width.
  s.columns = std::max(view_->width(), 1);
  return s;
}

TraceStyles ScopeWindow::trace_styles() const {
  TraceStyles t{};
  for (int ch = 0; ch < kChannels; ++ch) {
    t[ch].on = traces_[ch].on->isChecked();
    t[ch].colour = colours_[ch];
    t[ch].voltsPerDiv = traces_[ch].scale->currentData().toDouble();
    t[ch].offsetV = traces_[ch].offset->value();
  }
  return t;
}

// Makes a frame at once instead of waiting for the timer, so the line and the readouts keep up
// with the drag, also when no timer runs.
void ScopeWindow::set_cursor(int c, double fraction) {
  cursors_[c] = std::clamp(fraction, 0.0, 1.0);
  tick();
}

// colours_ holds the colour that trace_styles() and save_settings() read; the button merely
// displays it.
void ScopeWindow::set_trace_colour(int ch, const QColor& colour) {
  colours_[ch] = colour;
  swatch(traces_[ch].colour, colour);
  view_->update();
}

// Nothing is copied here. The next tick() reads the new values from the widgets through
// sweep_settings() and trace_styles(); until then the last frame is painted again as it was.
void ScopeWindow::settings_changed() { view_->update(); }

// A remote run still being opened counts as running. stop() then makes its ticket outdated, and
// start() finds the job in hand and sets deferred_. When the old open comes back, opened() lets it
// go and resume_deferred() opens the run again with the new length.
void ScopeWindow::restart_if_running() {
  if (!running() && !opening_) return;
  stop();
  start();
}

// Boards ------------------------------------------------------------------

void ScopeWindow::refresh_boards() {
  if (options_.remote) {
    refresh_remote();
    return;
  }
  std::vector<acq::BoardEntry> list;
  try {
    // A listing that fails counts as an empty one: the box is cleared, while a board already open
    // stays open as long as its present() holds.
    list = acq::list_boards();
  } catch (const acq::Error&) {
  }
  const QString current = board_ ? QString::fromStdString(board_->serial()) : QString();
  boards_->clear();
  for (const auto& b : list) {
    const QString serial = QString::fromStdString(b.serial);
    // The board this window holds may itself be listed as busy; the mark is meant for boards that
    // cannot be opened here.
    const bool ours = serial == current;
    boards_->addItem(b.state == acq::BoardState::Busy && !ours ? tr("%1 (busy)").arg(serial) : serial, serial);
    if (ours) boards_->setCurrentIndex(boards_->count() - 1);
  }
  // `current` was copied before this, as close_board() destroys the board it came from. With
  // board_ gone, the search below may go on to open another board.
  if (board_ && !board_->present()) {
    problem_ = tr("Board %1 left").arg(current);
    stop();
    close_board();
  }
  // A board is opened without being picked only when the options ask for running, and never in
  // place of one already open.
  if (board_ || !options_.run) return;
  const QString wanted = QString::fromStdString(acq::upper_serial(options_.device.toStdString()));
  for (const auto& b : list) {
    const QString serial = QString::fromStdString(b.serial);
    if (b.state != acq::BoardState::Available || (!wanted.isEmpty() && serial != wanted)) continue;
    // One attempt per refresh. If it fails, problem_ keeps the reason given by open_board(), and
    // returning here keeps the messages below from replacing it.
    open_board(serial);
    return;
  }
  if (!board_)
    problem_ = wanted.isEmpty() ? tr("No board: the first one that arrives is opened")
                                : tr("Board %1 is not present: it is opened when it arrives").arg(wanted);
}

// The old board is closed before the new one is opened, so a failure leaves no board at all, with
// the reason in problem_. On success the capture starts at once with the settings in the controls.
void ScopeWindow::open_board(const QString& serial) {
  stop();
  close_board();
  try {
    board_ = std::make_unique<acq::Board>(serial.toStdString());
    problem_.clear();
    setWindowTitle(QStringLiteral("kavrix-scope — %1").arg(serial));
  } catch (const acq::Error& e) {
    problem_ = QString::fromStdString(e.what());
    return;
  }
  for (int i = 0; i < boards_->count(); ++i)
    if (boards_->itemData(i).toString() == serial) boards_->setCurrentIndex(i);
  start();
}

// The acquisition was built on the board by reference and has to go first.
void ScopeWindow::close_board() {
  acquisition_.reset();
  board_.reset();
}

// A remote stream ------------------------------------------------------------

std::optional<RemoteRun> ScopeWindow::wanted_run() const {
  if (!remote_) return std::nullopt;
  // A fixed run must match by its id, and by its board too once one is known; without a fixed run,
  // any run of the chosen board matches. With runs r1 and r2 of board A followed by r3 of board B,
  // choosing A gives r2.
  std::optional<RemoteRun> found;
  for (const auto& x : remote_->state().runs) {  // oldest first: the last match is the newest
    if (!fixedRun_.empty() ? x.run == fixedRun_ && (remoteSerial_.empty() || x.serial == remoteSerial_)
                           : x.serial == remoteSerial_)
      found = x;
  }
  return found;
}

void ScopeWindow::refresh_remote() {
  if (!remote_) return;
  const RemoteWatch::State st = remote_->state();
  // The board shown: -d's, the board of --run's run, else the one whose run
  // started last (the likeliest to be live).
  if (remoteSerial_.empty())
    for (const auto& x : st.runs)
      if (fixedRun_.empty() || x.run == fixedRun_) remoteSerial_ = x.serial;
  // A board named in the options is the only one offered, even before it has a run. Otherwise each
  // board in the stream appears once, sorted, so that a new run of a known board does not change
  // the list.
  std::vector<std::string> serials;
  if (!options_.device.isEmpty()) {
    serials.push_back(remoteSerial_);
  } else {
    for (const auto& x : st.runs)
      if (std::find(serials.begin(), serials.end(), x.serial) == serials.end()) serials.push_back(x.serial);
    std::sort(serials.begin(), serials.end());
  }
  bool same = boards_->count() == static_cast<int>(serials.size());
  for (int i = 0; same && i < boards_->count(); ++i)
    same = boards_->itemData(i).toString().toStdString() == serials[static_cast<std::size_t>(i)];
  if (!same) {  // rebuilt only when the boards change, so an open list stays put
    boards_->clear();
    for (const auto& serial : serials) boards_->addItem(QString::fromStdString(serial), QString::fromStdString(serial));
  }
  for (int i = 0; i < boards_->count(); ++i)
    if (boards_->itemData(i).toString().toStdString() == remoteSerial_) boards_->setCurrentIndex(i);

  // remoteProblem_ is worked out afresh from the watch's news on each call, whereas problem_ keeps
  // what went wrong in this window. show_status() shows problem_ first.
  const QString where = QString::fromStdString(remote_->where());
  const std::optional<RemoteRun> wanted = wanted_run();
  if (!st.error.empty())
    remoteProblem_ = QString::fromStdString(st.error);
  else if (!st.connected)
    remoteProblem_ = tr("Connecting to %1").arg(where);
  else if (!wanted && !fixedRun_.empty())
    remoteProblem_ = tr("No run %1 in the stream %2 at %3")
                         .arg(QString::fromStdString(fixedRun_), QString::fromStdString(remote_->jet_stream()), where);
  else if (!wanted && remoteSerial_.empty())
    remoteProblem_ = tr("No run in the stream %1 at %2 yet: the first one is shown when it starts")
                         .arg(QString::fromStdString(remote_->jet_stream()), where);
  else if (!wanted)
    remoteProblem_ = tr("No run of %1 in the stream %2 at %3 yet: it is shown when one starts")
                         .arg(QString::fromStdString(remoteSerial_), QString::fromStdString(remote_->jet_stream()), where);
  else
    remoteProblem_.clear();

  // Run in force follows the newest run: a newer one replaces the one
  // followed, and one seen to end is not replayed by itself.
  if (follow_ && wanted) {
    if (!running() && wanted->run != endedRun_) start_remote();
    else if (running() && fixedRun_.empty() && wanted->run != remoteRun_) {
      // Needed first, as start_remote() returns at once while a run is still going.
      stop();
      start_remote();
    }
  }
  show_status();
}

void ScopeWindow::start_remote() {
  if (!remote_ || running()) return;
  if (!busy_.isEmpty()) {
    deferred_ = true;  // tried again when the job in hand is done
    return;
  }
  const std::optional<RemoteRun> wanted = wanted_run();
  if (!wanted) {
    show_status();
    return;
  }
  // Following asks the stream where to start: a wait on the network, so on
  // the background thread, as is making the history (after the capture
  // shown has let its memory go, so that the budget counts it free).
  const uint64_t ticket = ++openTicket_;
  // Tells stop() and restart_if_running() that an open is under way while there is no acquisition
  // yet.
  opening_ = true;
  capture_.reset();
  set_busy(tr("Opening run %1 of %2...")
               .arg(QString::fromStdString(wanted->run), QString::fromStdString(wanted->serial)));
  // What the job reads is copied in, so it shares no member with the window's thread; `this` is
  // used only by the answer. `watch` is a bare pointer and stays valid because the destructor ends
  // background_ before remote_.
  background_->post([this, watch = remote_.get(), run = *wanted, seconds = historySeconds_,
                     memory = options_.memAvailable, ticket]() -> Background::Answer {
    // Shared because Opened owns a unique_ptr and cannot be copied, while the answer that carries
    // it may have to be.
    auto result = std::make_shared<Opened>();
    try {
      // Checked before following, so that a history too large for the budget is refused without
      // being allocated. opened() then shows the figures to the user.
      const HistoryFit fit = fit_history_now(run.rateHz, seconds, memory);
      if (fit.fits)
        result->acquisition = watch->follow(run.serial, run.run, seconds);
      else
        result->refused = fit;
    } catch (const std::exception& e) {
      result->error = QString::fromStdString(e.what());
    }
    return [this, ticket, run, result] { opened(ticket, run, std::move(*result)); };
  });
}

void ScopeWindow::opened(uint64_t ticket, const RemoteRun& run, Opened result) {
  opening_ = false;
  set_busy({});
  // stop() raises openTicket_ during an open, so a mismatch means that this result is no longer
  // wanted. It may hold an acquisition or none; retire() accepts both.
  if (ticket != openTicket_) {  // stopped, or another board chosen, while it opened
    retire(std::move(result.acquisition));
  } else if (!result.error.isEmpty()) {
    problem_ = result.error;
  } else if (result.refused) {
    history_fits(*result.refused, run.rateHz);
  } else {
    acquisition_ = std::move(result.acquisition);
    capture_ = acquisition_->capture();
    lost_count_ = 0;
    problem_.clear();
    remoteRun_ = run.run;
    if (endedRun_ == remoteRun_) endedRun_.clear();
    show_published(capture_->channels);
    for (int i = 0; i < boards_->count(); ++i)
      if (boards_->itemData(i).toString().toStdString() == run.serial) boards_->setCurrentIndex(i);
    // The run's own settings, shown in the disabled controls.
    for (const auto& [id, v] : {std::pair{kRate, run.rateHz}, std::pair{kRange, run.rangeV},
                                std::pair{kOversampling, static_cast<double>(run.oversampling)}}) {
      // Without the block, each change would call restart_if_running() and restart the run just
      // opened. A box shows the entry nearest to the run's value, while the status bar gives the
      // capture's own rate.
      QSignalBlocker block(choices_[id]);
      select_value(choices_[id], v);
    }
    setWindowTitle(QStringLiteral("kavrix-scope — %1").arg(tr("%1, run %2 at %3")
                                                             .arg(QString::fromStdString(run.serial),
                                                                  QString::fromStdString(run.run),
                                                                  QString::fromStdString(remote_->where()))));
  }
  show_status();
  // Comes last because it may start another open, which sets busy_ again.
  resume_deferred();
}

// forcedOff_ remembers the user's own choice while a channel is not published. If AN3 was on, its
// box is cleared and forcedOff_ holds true; a second run without AN3 leaves that value alone
// instead of recording the cleared box, and the first run that publishes AN3 turns it on again.
void ScopeWindow::show_published(const std::vector<int>& channels) {
  for (int ch = 0; ch < kChannels; ++ch) {
    QCheckBox* on = traces_[ch].on;
    const bool published = std::find(channels.begin(), channels.end(), ch) != channels.end();
    if (published) {
      if (forcedOff_[ch]) on->setChecked(*forcedOff_[ch]);
      forcedOff_[ch].reset();
      on->setEnabled(true);
      on->setToolTip(QString());
    } else {
      if (!forcedOff_[ch]) forcedOff_[ch] = on->isChecked();
      on->setChecked(false);
      on->setEnabled(false);
      on->setToolTip(tr("Not published by the remote board"));
    }
  }
}

// Run, Stop, Single ------------------------------------------------------

void ScopeWindow::run() {
  single_mode_ = false;
  sweeper_.rearm();
  if (options_.remote) {
    // Follows the newest run again, from its start, even one that ended.
    follow_ = true;
    endedRun_.clear();
    start_remote();
    return;
  }
  if (!board_) {
    // With no board open, this looks for one; it opens and starts the board itself if the options
    // ask for running.
    refresh_boards();
    return;
  }
  start();
}

void ScopeWindow::start() {
  if (options_.remote) {
    start_remote();
    return;
  }
  if (!board_ || running()) return;
  try {
    acq::Settings s;
    const int oversampling = static_cast<int>(value(kOversampling));
    // The rate and the oversampling are chosen in separate boxes, so the pair may ask for more
    // than the board can do; the rate is then cut to the highest one that this oversampling
    // allows.
    s.rateHz = std::min(value(kRate), acq::max_rate_hz(oversampling));
    s.rangeV = static_cast<int>(value(kRange));
    s.oversampling = oversampling;
    s.mode = acq::SampleMode::Periodic;
    s.sampleCount = 0;
    // From here on the rate is the one that configure() gave back, not the one asked for, so the
    // history's size and the time axis agree with the board.
    const acq::Described d = acq::describe(board_->configure(s));
    capture_.reset();  // its memory goes before the new history is measured
    // A refusal has already set problem_ and opened its message box. The earlier capture is gone
    // by then, so the view has nothing left to show.
    if (!history_fits(fit_history_now(d.rateHz, historySeconds_, options_.memAvailable), d.rateHz)) {
      show_status();
      return;
    }
    acquisition_ = std::make_unique<Acquisition>(*board_, d.rateHz, d.voltsPerCode, historySeconds_);
    capture_ = acquisition_->capture();
    lost_count_ = 0;
    problem_.clear();
  } catch (const acq::Error& e) {
    acquisition_.reset();
    problem_ = QString::fromStdString(e.what());
  }
  show_status();
}

void ScopeWindow::stop() {
  if (opening_) ++openTicket_;  // the run being opened is let go when it comes
  // An open still in hand ends here too: it has no acquisition yet, and the raised ticket is
  // enough to drop it.
  if (!acquisition_) return;
  // Read for the last time before the acquisition goes, so the status bar keeps the final count.
  // capture_ is left in place for viewing and saving.
  lost_count_ = acquisition_->lost();
  retire(std::move(acquisition_));
  show_status();
}

// Takes ownership in either case. For a local board the early return destroys the acquisition on
// the calling thread; a remote one moves into a job and is destroyed there.
void ScopeWindow::retire(std::unique_ptr<Acquisition> acquisition) {
  // A remote run's following may be in a wait on the network: it ends on
  // the background thread. A local board's stream ends here, within the
  // driver's timeout, so that the board is free again at once.
  if (!acquisition || !options_.remote) return;
  // Held by a shared_ptr so that the job can be copied. The empty answer leaves the window nothing
  // to do afterwards.
  background_->post([a = std::shared_ptr<Acquisition>(std::move(acquisition))]() mutable -> Background::Answer {
    a.reset();
    return {};
  });
}

void ScopeWindow::user_stop() {
  // Without this the next refresh_remote() would follow the same run again. It also cancels a
  // deferred open, as resume_deferred() goes through that same test.
  follow_ = false;
  stop();
}

void ScopeWindow::single() {
  follow_ = false;  // a remote run is not followed again after the trigger
  single_mode_ = true;
  sweeper_.rearm();
  // A capture already running goes on; only the sweeper is armed again, and tick() stops at the
  // next fresh trigger.
  if (!running()) start();
}

// Frames -----------------------------------------------------------------

void ScopeWindow::tick() {
  if (acquisition_) {
    lost_count_ = acquisition_->lost();
    fifo_fill_ = acquisition_->progress().fifoFill;
    if (acquisition_->ended()) {
      // Copied before stop(), which gives the acquisition away.
      const QString why = QString::fromStdString(acquisition_->error());
      stop();
      if (!why.isEmpty()) problem_ = why;
      if (options_.remote) {
        // Must be set before refresh_boards() below, which would otherwise take the run that just
        // ended as one to follow and open it again.
        endedRun_ = remoteRun_;
        if (why.isEmpty()) problem_ = tr("Run %1 ended").arg(QString::fromStdString(remoteRun_));
      }
      refresh_boards();
    }
  }
  const SweepSettings s = sweep_settings();
  // Made while stopped as well, so that the cursors, the scales and the time base still act on the
  // capture kept.
  Frame f = sweeper_.next(capture_, s, Sweeper::Clock::now());
  // The frame with the trigger has been made by now, so stopping here still shows it.
  if (single_mode_ && running() && sweeper_.fresh_trigger()) stop();
  // Has to come before show_frame(), which takes the frame over. show_status() comes after it
  // because it reads the state of the frame in the view.
  show_readouts(f);
  view_->show_frame(std::move(f), trace_styles(), s);
  show_status();
}

// The first reason that applies is shown, so problem_ hides the running state until something
// clears it, as a successful start does.
void ScopeWindow::show_status() {
  QString state;
  if (!problem_.isEmpty())
    state = problem_;
  else if (!remoteProblem_.isEmpty())
    state = remoteProblem_;
  else if (!board_ && !options_.remote)
    state = tr("No board");
  else if (!running())
    state = tr("Stopped");
  else
    switch (view_->frame().state) {
      case FrameState::Triggered: state = tr("Running: triggered"); break;
      case FrameState::Waiting: state = tr("Running: waiting for a trigger"); break;
      case FrameState::AutoUntriggered: state = tr("Running: auto, no trigger"); break;
      default: state = tr("Running"); break;
    }
  state_->setText(state);
  rate_->setText(tr("Rate: %1").arg(capture_ ? format_rate(capture_->rateHz) : QStringLiteral("-")));
  // The fill is a fraction: 0.42 is shown as 42%.
  fifo_->setText(tr("FIFO: %1%").arg(qRound(fifo_fill_ * 100)));
  lost_->setText(tr("Lost: %1").arg(lost_count_));
  lost_->setStyleSheet(lost_count_ ? QStringLiteral("color: rgb(220, 0, 0); font-weight: bold;") : QString());
}

void ScopeWindow::show_readouts(const Frame& f) {
  // Keeps its sign, while the frequency uses its size: t1 = 3 ms and t2 = 1 ms give Δt = -2 ms and
  // 1/Δt = 500 Hz. Cursors at the same time show "-" instead of dividing by zero.
  const double dt = f.cursorSeconds[1] - f.cursorSeconds[0];
  if (f.state == FrameState::Empty || f.state == FrameState::Waiting)
    cursorText_->setText(QString());
  else
    cursorText_->setText(tr("t1 = %1   t2 = %2   Δt = %3   1/Δt = %4")
                             .arg(format_seconds(f.cursorSeconds[0]), format_seconds(f.cursorSeconds[1]),
                                  format_seconds(dt), dt != 0 ? format_hertz(1 / std::abs(dt)) : QStringLiteral("-")));
  for (int ch = 0; ch < kChannels; ++ch) {
    const bool on = traces_[ch].on->isChecked();
    const Measurement& m = f.measurements[ch];
    auto set = [&](int c, const QString& text) { table_->item(ch, c)->setText(on ? text : QString()); };
    auto volts = [](const std::optional<double>& v) { return v ? format_volts(*v) : QString(); };
    set(kC1, volts(f.cursorVolts[0][ch]));
    set(kC2, volts(f.cursorVolts[1][ch]));
    // Blanks the measurements while there is no frame to measure. The cursor volts need no such
    // test, being optional by themselves, and the frequency may be missing even when the other
    // figures hold.
    const bool ok = m.valid && f.state != FrameState::Waiting && f.state != FrameState::Empty;
    set(kMean, ok ? format_volts(m.mean) : QString());
    set(kRms, ok ? format_volts(m.rms) : QString());
    set(kMin, ok ? format_volts(m.min) : QString());
    set(kMax, ok ? format_volts(m.max) : QString());
    set(kPp, ok ? format_volts(m.peak_to_peak()) : QString());
    set(kFreq, ok && m.frequency ? format_hertz(*m.frequency) : QString());
  }
}

// Settings ---------------------------------------------------------------

void ScopeWindow::load_settings() {
  QSettings st(QStringLiteral("Kavrix"), QStringLiteral("kavrix-scope"));
  for (int id = 0; id < kChoiceCount; ++id) {
    const Choice& c = choices()[static_cast<std::size_t>(id)];
    QSignalBlocker block(choices_[id]);
    // Goes through select_value(), so a stored value that is not in the list selects the nearest
    // entry.
    select_value(choices_[id], st.value(QLatin1String(c.key), c.initial).toDouble());
  }
  QSignalBlocker b1(level_), b2(position_);
  level_->setValue(st.value(QStringLiteral("trigger/level"), 0.0).toDouble());
  position_->setValue(st.value(QStringLiteral("trigger/position"), 50).toInt());
  // Stored lengths are raised to at least 1 s. They are not held to the box's upper limit, which
  // bounds only what the box shows.
  historySeconds_ = std::max(1.0, st.value(QStringLiteral("history/seconds"), 100.0).toDouble());
  for (int ch = 0; ch < kChannels; ++ch) {
    const QString k = QStringLiteral("trace%1/").arg(ch + 1);
    // With nothing stored, AN1 and AN2 are on at 2 V/div and the other channels are off at 1
    // V/div.
    traces_[ch].on->setChecked(st.value(k + QStringLiteral("on"), ch < 2).toBool());
    select_value(traces_[ch].scale, st.value(k + QStringLiteral("vdiv"), ch < 2 ? 2.0 : 1.0).toDouble());
    traces_[ch].offset->setValue(st.value(k + QStringLiteral("offset"), 0.0).toDouble());
    const QColor c(st.value(k + QStringLiteral("colour"), kDefaultColours[ch].name()).toString());
    set_trace_colour(ch, c.isValid() ? c : kDefaultColours[ch]);
  }
  cursors_[0] = st.value(QStringLiteral("cursors/1"), 0.25).toDouble();
  cursors_[1] = st.value(QStringLiteral("cursors/2"), 0.75).toDouble();
}

void ScopeWindow::save_settings() const {
  QSettings st(QStringLiteral("Kavrix"), QStringLiteral("kavrix-scope"));
  // A remote run's settings are its publisher's, not ours to remember.
  for (int id = options_.remote ? kOversampling + 1 : 0; id < kChoiceCount; ++id)
    st.setValue(QLatin1String(choices()[static_cast<std::size_t>(id)].key), value(static_cast<ChoiceId>(id)));
  st.setValue(QStringLiteral("trigger/level"), level_->value());
  st.setValue(QStringLiteral("trigger/position"), position_->value());
  // Taken from the member and not from the box, which would cut 2500 s to 1000.
  st.setValue(QStringLiteral("history/seconds"), historySeconds_);
  for (int ch = 0; ch < kChannels; ++ch) {
    const QString k = QStringLiteral("trace%1/").arg(ch + 1);
    // A channel switched off because the remote board does not publish it is stored as the user
    // last had it.
    st.setValue(k + QStringLiteral("on"), forcedOff_[ch].value_or(traces_[ch].on->isChecked()));
    st.setValue(k + QStringLiteral("vdiv"), traces_[ch].scale->currentData().toDouble());
    st.setValue(k + QStringLiteral("offset"), traces_[ch].offset->value());
    st.setValue(k + QStringLiteral("colour"), colours_[ch].name());
  }
  st.setValue(QStringLiteral("cursors/1"), cursors_[0]);
  st.setValue(QStringLiteral("cursors/2"), cursors_[1]);
}

// Saving -----------------------------------------------------------------

bool ScopeWindow::save_png(const QString& path, QString* error) const {
  if (view_->grab().save(path, "PNG")) return true;
  if (error) *error = tr("Cannot write %1").arg(path);
  return false;
}

bool ScopeWindow::save_window(const QString& path, acq::Format format, QString* error) const {
  const Frame& f = view_->frame();
  if (!capture_ || f.state == FrameState::Empty) {
    if (error) *error = tr("Nothing captured yet");
    return false;
  }
  // The window runs from the first conversion of column 0 up to, but not including, the first one
  // past the last column. This writes on the calling thread and returns when the file is done;
  // save_in_background() writes the same range from a job.
  const std::string why = write_file(*capture_, f.grid.column_first(0), f.grid.column_first(f.grid.columns),
                                     path.toStdString(), format, options_.makeSink);
  if (error) *error = QString::fromStdString(why);
  return why.empty();
}

void ScopeWindow::save_in_background(const QString& path, SaveKind kind) {
  // One job at a time: a request made while another is in hand is dropped, not queued.
  if (!busy_.isEmpty()) return;
  Background::Job job;
  if (kind == SaveKind::Png) {
    // Drawn here (widgets live on this thread), written there.
    job = [this, image = view_->grab().toImage(), path]() -> Background::Answer {
      const QString error = image.save(path, "PNG") ? QString() : tr("Cannot write %1").arg(path);
      return [this, path, error] { saved(path, error); };
    };
  } else {
    const Frame& f = view_->frame();
    if (!capture_ || f.state == FrameState::Empty) {
      saved(path, tr("Nothing captured yet"));
      return;
    }
    // The range is fixed now, so the file holds the window as shown at this moment even if the
    // view moves on. The job's own share of the capture keeps it alive when a new start drops
    // capture_.
    job = [this, capture = capture_, a = f.grid.column_first(0), b = f.grid.column_first(f.grid.columns), path,
           format = kind == SaveKind::Hdf5 ? acq::Format::Hdf5 : acq::Format::Csv,
           make = options_.makeSink]() -> Background::Answer {
      const QString error = QString::fromStdString(write_file(*capture, a, b, path.toStdString(), format, make));
      return [this, path, error] { saved(path, error); };
    };
  }
  set_busy(tr("Saving %1...").arg(path));
  background_->post(std::move(job));
}

void ScopeWindow::saved(const QString& path, const QString& error) {
  set_busy({});
  if (error.isEmpty()) {
    statusBar()->showMessage(tr("Saved %1").arg(path), kNoticeMs);
  } else {
    statusBar()->showMessage(tr("Not saved: %1").arg(error), kNoticeMs);
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("kavrix-scope"), error, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();  // not exec(): the window goes on while it is shown
  }
  resume_deferred();
}

// The background thread --------------------------------------------------

void ScopeWindow::set_busy(const QString& what) {
  // The text is also the flag: empty means idle. The previous text is kept so that, at the end,
  // only this job's own message is cleared and not one that has replaced it since.
  const QString was = std::exchange(busy_, what);
  const bool idle = what.isEmpty();
  for (QAction* a : saveActions_) a->setEnabled(idle);
  // Remote, these start an open; local, they command the board at once.
  if (options_.remote)
    for (QWidget* w : std::initializer_list<QWidget*>{run_, single_, boards_}) w->setEnabled(idle);
  if (!idle)
    statusBar()->showMessage(what);
  else if (statusBar()->currentMessage() == was)
    statusBar()->clearMessage();
}

void ScopeWindow::resume_deferred() {
  // Goes through refresh_remote() and not straight to start_remote(), so that follow_ and
  // endedRun_ are looked at again. The flag is cleared first, as that call may set it anew.
  if (std::exchange(deferred_, false)) refresh_remote();
}

// The history and the memory ---------------------------------------------

bool ScopeWindow::history_fits(const HistoryFit& fit, double rateHz) {
  if (fit.fits) return true;
  follow_ = false;  // not tried again by itself: the user chooses
  QString text = tr("A history of %1 s at %2 needs %3 MiB, more than the %4 MiB it may take (half of the memory "
                    "available).")
                     .arg(QString::number(historySeconds_), format_rate(rateHz), mebibytes(fit.bytes),
                          mebibytes(fit.budget));
  text += QLatin1Char(' ');
  text += fit.largestSeconds >= 1 ? tr("The longest that fits is %1 s.").arg(fit.largestSeconds)
                                  : tr("Not even 1 s fits.");
  problem_ = text;
  // A box left open from an earlier refusal would offer an outdated length, so it is closed before
  // the new one is made.
  if (refusal_) refusal_->close();
  refusal_ = new QMessageBox(QMessageBox::Warning, QStringLiteral("kavrix-scope"), text, QMessageBox::Cancel, this);
  refusal_->setAttribute(Qt::WA_DeleteOnClose);
  if (fit.largestSeconds >= 1) {
    QPushButton* use = refusal_->addButton(tr("Use %1 s").arg(fit.largestSeconds), QMessageBox::AcceptRole);
    refusal_->setDefaultButton(use);
    connect(use, &QPushButton::clicked, this, [this, seconds = fit.largestSeconds] {
      // Set directly because the box stops at 1000: if 1500 s fits, the history becomes 1500 s
      // while the box shows 1000. The block below keeps the box from writing its own figure back.
      historySeconds_ = static_cast<double>(seconds);
      {
        QSignalBlocker block(history_);
        history_->setValue(static_cast<int>(std::min<uint64_t>(seconds, INT32_MAX)));
      }
      problem_.clear();
      // Turned off above when the history was refused; on again, so that later runs of a remote
      // board are followed too.
      follow_ = true;
      start();
    });
  }
  // Returns at once, so the caller gets its refusal while the box is still open, and the choice
  // made there starts the capture later.
  refusal_->open();
  return false;
}

}  // namespace kavrix::scope
