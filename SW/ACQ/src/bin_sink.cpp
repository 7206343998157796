// Raw interleaved int16 with a JSON sidecar. While recording, host times
// and holes are appended to a journal (PATH.jsonl) that only grows, and the
// sidecar stays small, so a flush costs the same at hour 24 as at minute 1.
// At the end the sidecar gets every hole and host time in one rewrite and
// the journal goes.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "kavrix/acq/error.hpp"
#include "kavrix/acq/formats.hpp"

namespace kavrix::acq {

namespace {

// The journal, made exclusively like any new output file. One left by an
// earlier recording of this name (killed before its end) is stale now that
// the data file was made afresh: it goes.
std::unique_ptr<OutputFile> open_journal(const std::string& path) {
  try {
    return std::make_unique<OutputFile>(path, ExistingFile::Refuse);
  } catch (const Error&) {
    if (::unlink(path.c_str()) != 0) throw;
  }
  return std::make_unique<OutputFile>(path, ExistingFile::Refuse);
}

std::string basename_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class BinSink : public Sink {
 public:
  explicit BinSink(std::unique_ptr<OutputFile> out) : out_(std::move(out)) {
    // The journal is made with the data file, before sampling starts, so
    // that a name that cannot be had fails first. While a file is replaced
    // (--overwrite), the data goes to a temporary name beside it: the small
    // sidecar and the journal take that name too, so a killed recording
    // never pairs the old data with new metadata.
    if (out_->regular()) {
      workName_ = out_->writing_path();
      // A sidecar name that may not be written (a planted link) fails now.
      check_output_path(out_->path() + ".json", ExistingFile::Replace);
      journal_ = open_journal(workName_ + ".jsonl");
    }
  }

  // A recording that never began leaves no journal (its data file goes or
  // stays as OutputFile decides).
  ~BinSink() override {
    if (journal_ && !begun_) ::unlink(journal_->path().c_str());
  }
  BinSink(const BinSink&) = delete;
  BinSink& operator=(const BinSink&) = delete;

  void begin(const std::vector<BoardMeta>& boards) override {
    begun_ = true;
    meta_ = boards.at(0);
    buf_.reserve(kFlushAt / 2 + 8 * 1024);
    if (journal_) write_sidecar(std::nullopt);
  }

  void block(std::size_t, const Block& b) override {
    if (timeRows_.due(b.hostNs)) {
      hostTimes_.push_back({b.first, static_cast<uint64_t>(b.hostNs)});
      timeAt_.push_back(totals_.rows);
      if (journal_) {
        journalBuf_ += "{\"host_time\":[";
        put(b.first);
        journalBuf_ += ',';
        put(static_cast<uint64_t>(b.hostNs));
        journalBuf_ += "]}\n";
      }
    }
    const bool all = meta_.channels.size() == kChannels && meta_.channels[0] == 0 &&
                     std::is_sorted(meta_.channels.begin(), meta_.channels.end());
    if (all) {
      write_out();
      out_->write(b.codes.data(), b.codes.size_bytes());
    } else {
      for (uint64_t i = 0; i < b.count; ++i) {
        const int16_t* row = b.codes.data() + i * kChannels;
        for (int c : meta_.channels) buf_.push_back(row[c]);
        if (buf_.size() * 2 >= kFlushAt) write_out();
      }
    }
    totals_.rows += b.count;
  }

  void loss(std::size_t, const Loss& l) override {
    gaps_.push_back(l);
    gapAt_.push_back(totals_.rows);
    totals_.lost[static_cast<int>(l.cause)] += l.count;
    if (journal_) {
      journalBuf_ += "{\"gap\":[";
      put(l.first);
      journalBuf_ += ',';
      put(l.count);
      journalBuf_ += ',';
      put(static_cast<uint64_t>(l.cause));
      journalBuf_ += "]}\n";
      // Before any row after the hole reaches the data file: rows past a
      // hole the journal does not know of would be read at wrong indexes.
      write_journal();
    } else {
      std::fprintf(stderr, "gap first=%llu count=%llu cause=%s\n", static_cast<unsigned long long>(l.first),
                   static_cast<unsigned long long>(l.count), std::string(cause_name(l.cause)).c_str());
    }
  }

  void flush() override {
    write_out();
    if (journal_) {
      write_journal();
      write_sidecar(std::nullopt);
    }
  }

  // The .bin ends after its last whole row; the sidecar keeps the holes
  // before the first row not kept and the host times of kept blocks.
  void cut_back(std::vector<BoardTotals>& totals) override {
    const uint64_t rowBytes = 2 * meta_.channels.size();
    if (rowBytes == 0) return;  // it never began
    const uint64_t rows = out_->written() / rowBytes;  // the failed block's whole rows too
    out_->truncate(rows * rowBytes);
    buf_.clear();
    const auto holes = static_cast<std::size_t>(std::upper_bound(gapAt_.begin(), gapAt_.end(), rows) - gapAt_.begin());
    const auto times = static_cast<std::size_t>(std::lower_bound(timeAt_.begin(), timeAt_.end(), rows) - timeAt_.begin());
    gaps_.resize(holes);
    gapAt_.resize(holes);
    hostTimes_.resize(times);
    timeAt_.resize(times);
    const EndReason end = totals_.end;
    totals_ = BoardTotals{};
    totals_.end = end;
    totals_.rows = rows;
    for (const auto& g : gaps_) totals_.lost[static_cast<int>(g.cause)] += g.count;
    if (!totals.empty()) {
      totals[0].rows = totals_.rows;
      totals[0].lost = totals_.lost;
    }
  }

  std::optional<Footprint> footprint() const override {
    if (!out_->regular()) return std::nullopt;
    return Footprint{out_->writing_path(), 2.0 * static_cast<double>(meta_.channels.size())};
  }

  void finish(const std::vector<BoardTotals>& totals, FileEnd end) override {
    write_out();
    if (!totals.empty()) totals_ = totals[0];
    // A replacement's small sidecar (which names its journal) takes the
    // final name just before its data does: a kill while the full sidecar
    // is written then leaves a killed recording of the new data, never the
    // new data beside the old file's complete sidecar.
    if (begun_ && journal_ && workName_ != out_->path() &&
        ::rename((workName_ + ".json").c_str(), (out_->path() + ".json").c_str()) != 0)
      throw_write_error(out_->path() + ".json", errno);
    out_->close();  // a replacement now has its name
    if (!journal_) return;
    journal_->close();
    write_sidecar(end);
    // The sidecar now holds all the journal held.
    ::unlink(journal_->path().c_str());
    if (workName_ != out_->path()) {
      ::unlink((workName_ + ".json").c_str());
      ::unlink((out_->path() + ".jsonl").c_str());  // a killed recording's, of the file just replaced
    }
  }

  bool reader_closed() const override { return acq::reader_closed(out_->fd()); }

 private:
  static constexpr std::size_t kFlushAt = 1 << 20;

  void put(uint64_t v) {
    char tmp[24];
    const auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    journalBuf_.append(tmp, r.ptr);
  }

  void write_out() {
    if (buf_.empty()) return;
    out_->write(buf_.data(), buf_.size() * sizeof(int16_t));
    buf_.clear();
  }

  void write_journal() {
    if (journalBuf_.empty()) return;
    journal_->write(journalBuf_.data(), journalBuf_.size());
    journalBuf_.clear();
  }

  // While recording (no `end` yet): the attributes, the running totals and
  // the journal's name. At the end: every hole and host time, the end.
  void write_sidecar(std::optional<FileEnd> end) {
    const bool whole = end.has_value();
    const bool complete = end == FileEnd::Complete;
    nlohmann::json j;
    j["format"] = "int16 little-endian, interleaved, one column per channel";
    j["serial"] = meta_.serial;
    j["first_index"] = meta_.firstIndex;
    j["rate_hz"] = meta_.rateHz;
    j["volts_per_code"] = meta_.voltsPerCode;
    j["range_v"] = meta_.rangeV;
    j["oversampling"] = meta_.oversampling;
    auto& ch = j["channels"] = nlohmann::json::array();
    for (int c : meta_.channels) ch.push_back(channel_name(c));
    j["units"] = "V";
    j["start_utc"] = iso8601_utc(meta_.startNs);
    j["library_version"] = text_until_zero(meta_.libraryVersion);
    j["driver_version"] = text_until_zero(meta_.driverVersion);
    j["firmware_version"] = text_until_zero(meta_.firmwareVersion);
    j["config"] = meta_.config;
    j["rows"] = totals_.rows;
    j["produced"] = totals_.produced();
    j["lost_fifo"] = totals_.lost[0];
    j["lost_recorder"] = totals_.lost[1];
    j["lost_transport"] = totals_.lost[2];
    j["complete"] = complete ? 1 : 0;
    j["end_reason"] = whole ? std::string(end_reason_name(totals_.end)) : std::string();
    j["requested"] = meta_.requested;
    if (whole) {
      auto& gaps = j["gaps"] = nlohmann::json::array();
      for (const auto& g : gaps_) gaps.push_back({g.first, g.count, static_cast<int>(g.cause)});
      auto& times = j["host_time"] = nlohmann::json::array();
      for (const auto& [index, ns] : hostTimes_) times.push_back({index, ns});
    } else {
      j["journal"] = basename_of(journal_->path());
    }
    write_replacing((whole ? out_->path() : workName_) + ".json", j.dump(1) + "\n");
  }

  std::unique_ptr<OutputFile> out_;
  std::string workName_;              // the data file's name while it is written
  bool begun_ = false;
  std::unique_ptr<OutputFile> journal_;  // none when the data goes to standard output
  BoardMeta meta_;
  BoardTotals totals_;
  std::vector<int16_t> buf_;
  std::string journalBuf_;
  std::vector<Loss> gaps_;
  std::vector<std::pair<uint64_t, uint64_t>> hostTimes_;
  HostTimeRows timeRows_;
  std::vector<uint64_t> gapAt_, timeAt_;  // rows handed over before each hole, at each block
};

}  // namespace

std::unique_ptr<Sink> make_bin_sink(std::unique_ptr<OutputFile> out) {
  return std::make_unique<BinSink>(std::move(out));
}

}  // namespace kavrix::acq
