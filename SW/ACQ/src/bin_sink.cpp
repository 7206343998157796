// Raw interleaved int16 with a JSON sidecar rewritten whole at each flush.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "kavrix/acq/formats.hpp"

namespace kavrix::acq {

namespace {

class BinSink : public Sink {
 public:
  explicit BinSink(std::unique_ptr<OutputFile> out) : out_(std::move(out)) {}

  void begin(const std::vector<BoardMeta>& boards) override {
    meta_ = boards.at(0);
    buf_.reserve(kFlushAt / 2 + 8 * 1024);
    if (out_->regular()) write_sidecar(false);
  }

  void block(std::size_t, const Block& b) override {
    hostTimes_.push_back({b.first, static_cast<uint64_t>(b.hostNs)});
    timeAt_.push_back(totals_.rows);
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
    if (!out_->regular())
      std::fprintf(stderr, "gap first=%llu count=%llu cause=%s\n", static_cast<unsigned long long>(l.first),
                   static_cast<unsigned long long>(l.count), std::string(cause_name(l.cause)).c_str());
  }

  void flush() override {
    write_out();
    if (out_->regular()) write_sidecar(false);
  }

  // The .bin ends after its last whole row; the sidecar keeps the holes
  // before the first row not kept and the host times of kept blocks.
  void cut_back(std::vector<BoardTotals>& totals) override {
    const uint64_t rowBytes = 2 * meta_.channels.size();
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

  void finish(const std::vector<BoardTotals>& totals, bool proper) override {
    write_out();
    if (!totals.empty()) totals_ = totals[0];
    out_->close();
    if (out_->regular()) write_sidecar(proper);
  }

 private:
  static constexpr std::size_t kFlushAt = 1 << 20;

  void write_out() {
    if (buf_.empty()) return;
    out_->write(buf_.data(), buf_.size() * sizeof(int16_t));
    buf_.clear();
  }

  void write_sidecar(bool complete) {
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
    auto& gaps = j["gaps"] = nlohmann::json::array();
    for (const auto& g : gaps_) gaps.push_back({g.first, g.count, static_cast<int>(g.cause)});
    auto& times = j["host_time"] = nlohmann::json::array();
    for (const auto& [index, ns] : hostTimes_) times.push_back({index, ns});
    const std::string text = j.dump(1) + "\n";
    write_replacing(out_->path() + ".json", text);
  }

  std::unique_ptr<OutputFile> out_;
  BoardMeta meta_;
  BoardTotals totals_;
  std::vector<int16_t> buf_;
  std::vector<Loss> gaps_;
  std::vector<std::pair<uint64_t, uint64_t>> hostTimes_;
  std::vector<uint64_t> gapAt_, timeAt_;  // rows handed over before each hole, at each block
};

}  // namespace

std::unique_ptr<Sink> make_bin_sink(std::unique_ptr<OutputFile> out) {
  return std::make_unique<BinSink>(std::move(out));
}

}  // namespace kavrix::acq
