// CSV writer: numbers by std::to_chars into one buffer, written in large
// pieces.
#include <charconv>

#include "kavrix/acq/formats.hpp"

namespace kavrix::acq {

namespace {

// Rows and gap lines gather in buf_, with pending_ and pendingLoss_ counting what it holds;
// write_out hands text to the file and counts to inFile_ together. begin must come first, since it
// sets the channels, rate and first index the rows use. Only the first board is written.
class CsvSink : public Sink {
 public:
  // The spare 4096 bytes are room for the row that crosses kFlushAt, as block checks the size only
  // after a whole row.
  CsvSink(std::unique_ptr<OutputFile> out, bool raw) : out_(std::move(out)), raw_(raw) { buf_.reserve(kFlushAt + 4096); }

  void begin(const std::vector<BoardMeta>& boards) override {
    meta_ = boards.at(0);
    // Version 2 ends with a closing block; without one, the file was cut off.
    line("# format_version: 2");
    line("# serial: " + meta_.serial);
    line("# first_index: " + std::to_string(meta_.firstIndex));
    line("# rate_hz: " + number(meta_.rateHz, 6));
    line("# volts_per_code: " + number(meta_.voltsPerCode, 12));
    line("# range_v: " + number(meta_.rangeV, 1));
    line("# oversampling: " + std::to_string(meta_.oversampling));
    line("# units: " + std::string(raw_ ? "code" : "V"));
    line("# start_utc: " + iso8601_utc(meta_.startNs));
    line("# library_version: " + text_until_zero(meta_.libraryVersion));
    line("# driver_version: " + text_until_zero(meta_.driverVersion));
    line("# firmware_version: " + text_until_zero(meta_.firmwareVersion));
    std::string cfg;
    for (uint8_t b : meta_.config) {
      static constexpr char hex[] = "0123456789abcdef";
      cfg += hex[b >> 4];
      cfg += hex[b & 15];
    }
    line("# config: " + cfg);
    line("# requested: " + std::to_string(meta_.requested));
    std::string header = "index,time_s";
    for (int c : meta_.channels) {
      header += ',';
      header += channel_name(c);
    }
    line(header);
    // Written at once, so that buf_ afterwards starts with rows and gaps. begun_ is set only after
    // it: if this write fails, cut_back must not count the column header, which has no '#', as a
    // row.
    write_out();
    begun_ = true;
  }

  void block(std::size_t, const Block& b) override {
    const double vpc = b.voltsPerCode;
    const double period = meta_.rateHz > 0 ? 1.0 / meta_.rateHz : 0;
    for (uint64_t i = 0; i < b.count; ++i) {
      const uint64_t index = b.first + i;
      put(index);
      buf_ += ',';
      // Without a rate the field stays empty but its comma remains. The subtraction is done in
      // integers first: index 1005 with firstIndex 1000 at 1000 Hz gives 0.005000.
      if (period > 0) put_fixed(static_cast<double>(index - meta_.firstIndex) * period);
      // A block holds kChannels codes per conversion whichever channels were chosen, so c indexes
      // the row directly.
      const int16_t* row = b.codes.data() + i * kChannels;
      for (int c : meta_.channels) {
        buf_ += ',';
        if (raw_)
          put(row[c]);
        else
          put_fixed(row[c] * vpc);
      }
      buf_ += '\n';
      ++pending_.rows;
      if (buf_.size() >= kFlushAt) write_out();
    }
  }

  void loss(std::size_t, const Loss& l) override {
    line("# gap first=" + std::to_string(l.first) + " count=" + std::to_string(l.count) +
         " cause=" + std::string(cause_name(l.cause)));
    // Kept in the order of the gap lines, because cut_back matches the two by position.
    pendingLoss_.push_back(l);
  }

  void flush() override { write_out(); }

  // The closing block only after rows that were all written: after a failed
  // write it could follow a torn row. `complete: 1` is always its last line.
  void finish(const std::vector<BoardTotals>& totals, FileEnd end) override {
    const bool proper = end == FileEnd::Complete;
    if (proper && !totals.empty()) {
      const BoardTotals& t = totals[0];
      line("# end_reason: " + std::string(end_reason_name(t.end)));
      line("# requested: " + std::to_string(meta_.requested));
      line("# produced: " + std::to_string(t.produced()));
      line("# lost_fifo: " + std::to_string(t.lost[0]));
      line("# lost_recorder: " + std::to_string(t.lost[1]));
      line("# lost_transport: " + std::to_string(t.lost[2]));
      line("# complete: 1");
    }
    write_out();
    out_->close();
  }

  // The file ends after its last whole line: a torn row is cut off, and
  // only the rows and gap lines before it count.
  void cut_back(std::vector<BoardTotals>& totals) override {
    // With 1000 bytes counted at the last good write and 1300 written now, the first 300 bytes of
    // buf_ landed.
    const uint64_t landed = out_->written() - inFile_.bytes;  // of buf_, before the write failed
    const std::string_view part(buf_.data(), std::min<uint64_t>(landed, buf_.size()));
    // If "5,0.1\n6,0." landed, whole is 6: row 5 stays and the torn row 6 goes. With no newline
    // nothing of buf_ is kept.
    const std::size_t whole = part.rfind('\n') == std::string_view::npos ? 0 : part.rfind('\n') + 1;
    std::size_t holes = 0;
    // The text before whole ends in a newline, so each find succeeds and at moves on.
    for (std::size_t at = 0; begun_ && at < whole;) {
      const std::size_t end = part.find('\n', at);
      if (part.substr(at, 6) == "# gap ") ++holes;
      else if (part[at] != '#') ++inFile_.rows;
      at = end + 1;
    }
    // Lines land in order, so the gap lines found belong to the first entries of pendingLoss_.
    for (std::size_t i = 0; i < holes && i < pendingLoss_.size(); ++i)
      inFile_.lost[static_cast<int>(pendingLoss_[i].cause)] += pendingLoss_[i].count;
    out_->truncate(inFile_.bytes + whole);
    // Otherwise the write_out in finish would put the same text after the cut.
    buf_.clear();
    if (!totals.empty()) {
      // The caller's totals are replaced, so that they report what the file holds rather than what
      // was handed to block and loss.
      totals[0].rows = inFile_.rows;
      totals[0].lost = inFile_.lost;
    }
  }

  std::optional<Footprint> footprint() const override {
    if (!out_->regular()) return std::nullopt;
    const double rows = static_cast<double>(inFile_.rows);
    // In a short file the header would inflate the average, so up to 1000 rows an estimate stands
    // in: 8 channels give 16 + 80 = 96 bytes.
    const double perRow = rows > 1000 ? static_cast<double>(inFile_.bytes) / rows
                                      : 16.0 + 10.0 * static_cast<double>(meta_.channels.size());
    return Footprint{out_->writing_path(), perRow};
  }

  bool reader_closed() const override { return acq::reader_closed(out_->fd()); }

 private:
  static constexpr std::size_t kFlushAt = 256 * 1024;

  static std::string number(double v, int decimals) {
    char tmp[64];
    // std::to_chars ignores the locale, so the decimal mark is a point in each file. It adds no
    // terminator, hence the end pointer.
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::fixed, decimals);
    return std::string(tmp, r.ptr);
  }
  void line(const std::string& s) {
    buf_ += s;
    buf_ += '\n';
  }
  template <class T>
  void put(T v) {
    // Enough for a 64-bit integer, which takes at most 20 characters.
    char tmp[32];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    buf_.append(tmp, r.ptr);
  }
  // Six decimals: times to the microsecond, volts to the microvolt.
  void put_fixed(double v) {
    char tmp[64];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::fixed, 6);
    buf_.append(tmp, r.ptr);
  }
  void write_out() {
    if (buf_.empty()) return;
    // The counts below move only once this has returned. If it throws, buf_ and pendingLoss_ still
    // describe the failed piece, which cut_back needs.
    out_->write(buf_.data(), buf_.size());
    buf_.clear();
    // What the file holds for certain.
    inFile_.bytes = out_->written();
    inFile_.rows += pending_.rows;
    for (const auto& l : pendingLoss_) inFile_.lost[static_cast<int>(l.cause)] += l.count;
    pending_.rows = 0;
    pendingLoss_.clear();
  }

  struct Held {
    uint64_t bytes = 0, rows = 0;
    std::array<uint64_t, kLossCauses> lost{};
  };
  Held inFile_;                    // written
  Held pending_;                   // in buf_ (rows only)
  std::vector<Loss> pendingLoss_;  // the gap lines in buf_, in order
  bool begun_ = false;             // the header is written: lines from here on are rows and gaps

  std::unique_ptr<OutputFile> out_;
  bool raw_;
  BoardMeta meta_;
  std::string buf_;
};

}  // namespace

std::unique_ptr<Sink> make_csv_sink(std::unique_ptr<OutputFile> out, CsvValues values) {
  return std::make_unique<CsvSink>(std::move(out), values == CsvValues::Codes);
}

}  // namespace kavrix::acq
