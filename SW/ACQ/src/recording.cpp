/*
 * Runs a capture of one or more boards into files: a plan is made and applied to a board, sinks
 * are opened, and a Recording ties them together. start() builds a BoardSource for each board,
 * then a SinkWriter for each sink, which reads its sources through plain pointers. A stop is sent
 * to the sources, and the writers finish once those streams end. boards_, meta_ and streams_ share
 * one index, which where_ turns into a writer and a slot.
 */
#include "kavrix/acq/recording.hpp"

#include <algorithm>

#include "kavrix/acq/boards.hpp"
#include "kavrix/acq/error.hpp"

namespace kavrix::acq {

RecordedBoard plan_board(Board& board, const ADCConfig& current, Format format, std::optional<double> seconds,
                         std::optional<uint64_t> samples, const std::string& oversamplingHint) {
  // Checked before set_config() below, so a refused format leaves the board's settings as they
  // were.
  if (describe(current).mode == SampleMode::Io && format == Format::Wav)
    throw Error(ErrorKind::BadSetting, "WAV needs a fixed rate; io mode has none");
  // The plan keeps a plain pointer to the board, so the board must outlive it.
  RecordedBoard p{plan_capture(board.serial(), current, seconds, samples, oversamplingHint), &board};
  // The board stops itself after the planned conversions; the reader cuts there too.
  board.set_config(p.config);
  return p;
}

std::unique_ptr<Sink> open_sink(Format format, const std::string& path, const SinkOptions& options) {
  const ExistingFile existing = options.overwrite ? ExistingFile::Replace : ExistingFile::Refuse;
  // HDF5 is given the path itself; the other formats write through an OutputFile. The raw option
  // matters to CSV alone.
  if (format == Format::Hdf5) return make_hdf5_sink(path, existing);
  auto out = std::make_unique<OutputFile>(path, existing);
  if (format == Format::Csv) return make_csv_sink(std::move(out), options.raw ? CsvValues::Codes : CsvValues::Volts);
  if (format == Format::Wav) return make_wav_sink(std::move(out));
  return make_bin_sink(std::move(out));
}

Recording::Recording(std::vector<RecordedBoard> boards, std::vector<std::unique_ptr<Sink>> sinks,
                     RecordingOptions options)
    : boards_(std::move(boards)), sinks_(std::move(sinks)), options_(std::move(options)) {
  if (boards_.empty() || (sinks_.size() != 1 && sinks_.size() != boards_.size()))
    throw Error(ErrorKind::BadSetting, "a recording needs one file for all boards or one per board");
  for (const auto& p : boards_) meta_.push_back(capture_meta(*p.board, p, options_.channels));
}

std::vector<std::string> Recording::polling_notes() const {
  std::vector<std::string> notes;
  for (const auto& s : streams_)
    if (s->polling_note()) notes.push_back(*s->polling_note());
  return notes;
}

// The writers hold plain pointers to the streams, so they go first. The stop comes before both,
// because a writer drains until its streams end.
Recording::~Recording() {
  for (auto& s : streams_) s->request_stop();
  writers_.clear();  // each drains its rings to their ends
  streams_.clear();
}

void Recording::start() {
  for (std::size_t i = 0; i < boards_.size(); ++i) {
    const RecordedBoard& p = boards_[i];
    BoardSourceOptions o;
    o.ringSeconds = options_.ringSeconds;
    o.samples = p.samples;
    o.latency = options_.latency;
    streams_.push_back(std::make_unique<BoardSource>(*p.board, p.rateHz, p.voltsPerCode, o, wakeup_));
    // These two are known only once the stream exists, and must be set before meta_ is handed to
    // the writers below.
    meta_[i].firstIndex = streams_.back()->first_index();
    meta_[i].startNs = streams_.back()->start_ns();
  }
  // A file whose recording ended early stops its own boards only; the
  // other files go on.
  auto stopper = [this](std::vector<BoardSource*> streams) {
    // The list is captured by value, as the caller's vector is gone once start() returns.
    return [this, streams] {
      for (BoardSource* s : streams) s->request_stop();
      wake_.notify();
    };
  };
  // Three boards in one file get {0,0}, {0,1}, {0,2}; in three files they get {0,0}, {1,0}, {2,0}.
  where_.resize(boards_.size());
  if (sinks_.size() == 1) {
    std::vector<BoardSource*> all;
    for (std::size_t i = 0; i < streams_.size(); ++i) {
      all.push_back(streams_[i].get());
      where_[i] = {0, i};
    }
    writers_.push_back(std::make_unique<SinkWriter>(std::move(sinks_[0]), all, meta_, wakeup_, stopper(all),
                                                    &stopReason_));
  } else {
    for (std::size_t i = 0; i < streams_.size(); ++i) {
      std::vector<BoardSource*> one{streams_[i].get()};
      writers_.push_back(std::make_unique<SinkWriter>(std::move(sinks_[i]), one, std::vector<BoardMeta>{meta_[i]},
                                                      wakeup_, stopper(one), &stopReason_));
      where_[i] = {i, 0};
    }
  }
  started_ = std::chrono::steady_clock::now();
}

void Recording::request_stop(EndReason why) {
  // The first reason stands: a later call neither replaces it nor stops the streams again.
  if (stopSent_) return;
  stopReason_ = why;  // before the streams end, so that their writers read it
  for (auto& s : streams_) s->request_stop();
  stopSent_ = true;
}

void Recording::check() {
  // The time counts from the end of start(); with no wallSeconds set it never runs out.
  const bool timeUp = options_.wallSeconds &&
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count() >=
                          *options_.wallSeconds;
  if (timeUp) request_stop(EndReason::Finished);
}

bool Recording::done() const {
  return std::all_of(writers_.begin(), writers_.end(), [](const auto& w) { return w->done(); });
}

void Recording::join() {
  for (auto& w : writers_) w->join();
}

const BoardTotals& Recording::totals(std::size_t board) const {
  // at() throws std::out_of_range for an unknown board, and for every board before start() has
  // filled where_.
  const auto [w, slot] = where_.at(board);
  return writers_.at(w)->totals().at(slot);
}

std::string Recording::note(std::size_t board) const {
  const auto [w, slot] = where_.at(board);
  return writers_.at(w)->note(slot);
}

std::vector<std::string> Recording::errors() const {
  std::vector<std::string> out;
  for (const auto& w : writers_)
    if (!w->error().empty()) out.push_back(w->error());
  return out;
}

}  // namespace kavrix::acq
