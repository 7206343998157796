// A run followed live: read_run's sink pushes into a SampleRing, waiting
// for room while the consumer lags (but not while views it keeps hold all
// of it), so the consumer sees a remote board as it sees a local one.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "kavrix/acq/error.hpp"
#include "kavrix/acq/nats.hpp"
#include "kavrix/acq/quiet_thread.hpp"

namespace kavrix::acq::nats {

std::vector<RunInfo> choose_runs(const std::vector<RunInfo>& runs, const std::string& serial,
                                 const std::string& run, const std::string& where,
                                 const std::vector<RefusedRun>& refused) {
  if (!run.empty() && run != "all")
    for (const auto& x : refused)
      if (x.run == run && (serial.empty() || x.serial == serial))
        throw Error(ErrorKind::Device, "run " + printable_text(run) + " of " + printable_text(x.serial) +
                                           " cannot be read: its metadata is refused (" + x.reason + ")");
  std::string board = serial;
  if (board.empty()) {
    for (const auto& x : runs)
      if (board.empty()) board = x.serial;
      else if (x.serial != board)
        throw Error(ErrorKind::BadSetting, "the stream holds several boards; name one (see kavrix list --from)");
    if (board.empty()) throw Error(ErrorKind::NoBoard, "no run in the stream " + where);
  }
  const bool every = run.empty() || run == "all";
  std::vector<RunInfo> chosen;
  for (const auto& x : runs)
    if (x.serial == board && (every || x.run == run)) chosen.push_back(x);
  if (chosen.empty())
    throw Error(ErrorKind::NoBoard,
                (every ? "no run of " + board : "no run " + run + " of " + board) + " in the stream " + where);
  if (run.empty()) chosen.erase(chosen.begin(), chosen.end() - 1);  // list_runs gives them oldest first
  return chosen;
}

std::string abandoned_message(const RunInfo& run, int abandonMs) {
  return "run " + run.run + " of " + run.serial + ": its publisher is gone (no data and no refresh for " +
         std::to_string((abandonMs + 999) / 1000) + " s); what was still due is lost as transport";
}

class RunFollower::RingSink final : public Sink {
 public:
  explicit RingSink(RunFollower& s) : s_(s) {}
  void begin(const std::vector<BoardMeta>&) override {}
  void block(std::size_t, const Block& b) override {
    SampleRing& ring = *s_.ring_;
    uint64_t done = 0;
    while (done < b.count) {
      std::span<int16_t> room = ring.writable(static_cast<std::size_t>(b.count - done));
      if (room.empty()) {
        // The consumer lags: wait for it rather than drop, unless it asked
        // us to end (the rows not taken are then simply not delivered).
        if (s_.stop_) return;
        // Views the consumer keeps hold all of it: waiting would last as
        // long as they do, so the rest is lost as a local reader's would be.
        if (ring.held() >= ring.capacity()) return loss(0, {b.first + done, b.count - done, LossCause::Recorder});
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      const std::size_t rows = room.size() / kChannels;
      std::memcpy(room.data(), b.codes.data() + done * kChannels, room.size() * sizeof(int16_t));
      ring.push_block(b.first + done, rows, b.hostNs);
      done += rows;
      s_.delivered_ += rows;
      s_.accounted_ = b.first + done - s_.first_;
    }
  }
  void loss(std::size_t, const Loss& l) override {
    s_.ring_->push_loss(l);
    s_.lost_[static_cast<int>(l.cause)] += l.count;
    s_.accounted_ = l.first + l.count - s_.first_;
  }
  void flush() override {}
  void finish(const std::vector<BoardTotals>&, FileEnd) override {}

 private:
  RunFollower& s_;
};

RunFollower::RunFollower(std::shared_ptr<Connection> connection, RunInfo run, ReadOptions options,
                           double ringSeconds, Wakeup& wakeup)
    : connection_(std::move(connection)), run_(std::move(run)), options_(std::move(options)) {
  const auto& published = run_.meta.channels;
  for (int ch : options_.channels)
    if (std::find(published.begin(), published.end(), ch) == published.end())
      throw Error(ErrorKind::BadSetting, "AN" + std::to_string(ch + 1) + " of " + run_.serial + " was not published");
  channels_ = options_.channels.empty() ? published : options_.channels;
  // Found once here, so that first_index() is known before any data comes.
  const ReadStart start = options_.start ? *options_.start : read_start(*connection_, run_, options_.tailSeconds);
  options_.start = start;
  first_ = start.index;
  startNs_ = run_.meta.startNs;
  if (run_.meta.rateHz > 0)
    startNs_ += static_cast<int64_t>(static_cast<double>(first_ - run_.meta.firstIndex) / run_.meta.rateHz * 1e9);
  options_.channels.clear();  // the ring keeps eight columns; the consumer picks
  ring_ = std::make_shared<SampleRing>(ring_conversions(run_.meta.rateHz, ringSeconds), wakeup);
  auto userRefused = std::move(options_.refused);
  options_.refused = [this, userRefused](const std::string& why) {
    ++refused_;
    if (userRefused) userRefused(why);
  };
  auto userStop = std::move(options_.stopRequested);
  options_.stopRequested = [this, userStop] { return stop_.load() || (userStop && userStop()); };
  thread_ = start_quiet_thread([this] { follow(); });
}

RunFollower::~RunFollower() {
  request_stop();
  if (thread_.joinable()) thread_.join();
}

void RunFollower::request_stop() { stop_ = true; }

SourceProgress RunFollower::progress() const {
  SourceProgress p;
  p.accounted = accounted_.load();
  p.delivered = delivered_.load();
  for (int i = 0; i < kLossCauses; ++i) p.lost[i] = lost_[i].load();
  return p;
}

void RunFollower::follow() {
  SourceEnd end;
  try {
    RingSink sink(*this);
    const ReadResult r = read_run(*connection_, run_, sink, options_);
    end.stopped = r.stopped && !r.ended;
    if (r.abandoned) {
      end.failed = true;
      end.error = abandoned_message(run_, options_.abandonMs);
    }
  } catch (const std::exception& e) {
    end.failed = true;
    end.error = e.what();
  }
  ring_->push_end(std::move(end));
}

}  // namespace kavrix::acq::nats
