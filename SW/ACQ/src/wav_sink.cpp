// WAV through libsndfile. Opened as RF64 with automatic downgrade, so the
// file is plain WAV unless it passes 4 GiB.
#include <sndfile.h>

#include <cmath>
#include <cstdio>

#include "kavrix/acq/error.hpp"
#include "kavrix/acq/formats.hpp"

namespace kavrix::acq {

namespace {

struct SndCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};

class WavSink : public Sink {
 public:
  explicit WavSink(std::unique_ptr<OutputFile> out) : out_(std::move(out)) {}

  void begin(const std::vector<BoardMeta>& boards) override {
    meta_ = boards.at(0);
    SF_INFO info{};
    info.samplerate = std::max(1, static_cast<int>(std::lround(meta_.rateHz)));
    info.channels = static_cast<int>(meta_.channels.size());
    info.format = SF_FORMAT_RF64 | SF_FORMAT_PCM_16;
    file_.reset(sf_open_fd(out_->fd(), SFM_WRITE, &info, SF_FALSE));
    if (!file_) throw Error(ErrorKind::Output, "cannot write " + out_->path() + ": " + sf_strerror(nullptr));
    sf_command(file_.get(), SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    char comment[256];
    std::snprintf(comment, sizeof comment,
                  "kavrix board %s rate_hz=%.9g volts_per_code=%.12g first_index=%llu start_utc=%s",
                  meta_.serial.c_str(), meta_.rateHz, meta_.voltsPerCode,
                  static_cast<unsigned long long>(meta_.firstIndex), iso8601_utc(meta_.startNs).c_str());
    sf_set_string(file_.get(), SF_STR_COMMENT, comment);
    sf_set_string(file_.get(), SF_STR_SOFTWARE, "kavrix");
    frame_.resize(kFrames * meta_.channels.size());
  }

  void block(std::size_t, const Block& b) override {
    fill_holes();
    const std::size_t ch = meta_.channels.size();
    uint64_t done = 0;
    while (done < b.count) {
      const uint64_t n = std::min<uint64_t>(kFrames, b.count - done);
      for (uint64_t i = 0; i < n; ++i) {
        const int16_t* row = b.codes.data() + (done + i) * kChannels;
        for (std::size_t c = 0; c < ch; ++c) frame_[i * ch + c] = row[meta_.channels[c]];
      }
      try {
        put(n);
      } catch (const Error&) {
        rowsWritten_ += lastPut_;
        throw;
      }
      rowsWritten_ += n;
      done += n;
    }
  }

  // The time axis of a WAV file is its frame count: holes become silence,
  // but only once data after them has come, so that a hole at the end (or
  // a claim of one that nothing follows) never writes a single frame.
  void loss(std::size_t, const Loss& l) override { unfilled_ += l.count; }

  void flush() override {
    // A header that counts the frames so far keeps a killed file playable.
    if (file_) sf_command(file_.get(), SFC_UPDATE_HEADER_NOW, nullptr, 0);
  }

  // The end goes in a second text chunk after the data (the title, a string
  // the start does not use: libsndfile writes strings set after the data at
  // the end of a WAV or RF64 file).
  void finish(const std::vector<BoardTotals>& totals, FileEnd fileEnd) override {
    const bool proper = fileEnd == FileEnd::Complete;
    if (!file_) return;
    if (proper && !totals.empty()) {
      const BoardTotals& t = totals[0];
      const std::string end = "end_reason=" + std::string(end_reason_name(t.end)) +
                              " requested=" + std::to_string(meta_.requested) +
                              " produced=" + std::to_string(t.produced()) +
                              " lost_fifo=" + std::to_string(t.lost[0]) +
                              " lost_recorder=" + std::to_string(t.lost[1]) +
                              " lost_transport=" + std::to_string(t.lost[2]) +
                              " holes_zero_filled=" + std::to_string(zeroFilled_);
      if (sf_set_string(file_.get(), SF_STR_TITLE, end.c_str()) != 0)
        throw Error(ErrorKind::Output, "cannot write " + out_->path() + ": " + sf_strerror(file_.get()));
    }
    const int err = sf_close(file_.release());
    out_->close();
    if (err != 0) throw Error(ErrorKind::Output, "cannot write " + out_->path() + ": " + sf_error_number(err));
  }

  // Frames are whole or absent in libsndfile's count; the rows are those
  // of the data frames it took, holes stay counted as they came.
  void cut_back(std::vector<BoardTotals>& totals) override {
    if (!totals.empty()) totals[0].rows = rowsWritten_;
  }

  std::optional<Footprint> footprint() const override {
    return Footprint{out_->writing_path(), 2.0 * static_cast<double>(meta_.channels.size())};
  }

  std::string note(std::size_t) const override {
    return zeroFilled_ ? std::to_string(zeroFilled_) + " lost conversions zero-filled" : std::string();
  }

 private:
  static constexpr uint64_t kFrames = 8192;

  void fill_holes() {
    if (unfilled_ == 0) return;
    std::fill(frame_.begin(), frame_.end(), 0);
    for (; unfilled_ > 0;) {
      const uint64_t n = std::min<uint64_t>(kFrames, unfilled_);
      put(n);
      unfilled_ -= n;
      zeroFilled_ += n;
    }
  }

  // Writes `frames` frames of frame_; on a failure the frames it took are
  // left in lastPut_.
  void put(uint64_t frames) {
    const sf_count_t w = sf_writef_short(file_.get(), frame_.data(), static_cast<sf_count_t>(frames));
    if (w != static_cast<sf_count_t>(frames)) {
      lastPut_ = w > 0 ? static_cast<uint64_t>(w) : 0;
      throw Error(ErrorKind::Output, "cannot write " + out_->path() + ": " + sf_strerror(file_.get()));
    }
  }

  std::unique_ptr<OutputFile> out_;
  BoardMeta meta_;
  std::unique_ptr<SNDFILE, SndCloser> file_;
  std::vector<int16_t> frame_;
  uint64_t zeroFilled_ = 0, unfilled_ = 0;
  uint64_t rowsWritten_ = 0;  // data frames libsndfile took
  uint64_t lastPut_ = 0;      // frames a failed put() still wrote
};

}  // namespace

std::unique_ptr<Sink> make_wav_sink(std::unique_ptr<OutputFile> out) {
  return std::make_unique<WavSink>(std::move(out));
}

}  // namespace kavrix::acq
