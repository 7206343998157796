/*
 * Watches a stream for runs from a background thread and opens one of them on request. Each round
 * lists the runs, publishes the outcome as state_ under the mutex and calls changed_ if something
 * differs; state() and follow() read only what the last round left, so neither waits for a
 * listing. In a build without NATS the constructor throws, and the other members are there just to
 * satisfy the class.
 */
#include "remote.hpp"

#include <kavrix/acq/error.hpp>
#include <kavrix/acq/quiet_thread.hpp>
#ifdef KAVRIX_HAVE_NATS
#include <kavrix/acq/nats.hpp>
#endif

namespace kavrix::scope {

#ifdef KAVRIX_HAVE_NATS

namespace nats = acq::nats;

struct RemoteWatch::Impl {
  nats::ConnectOptions options;
  std::shared_ptr<nats::Connection> connection;  // guarded by the watch's mutex
  std::vector<nats::RunInfo> runs;               // likewise
};

namespace {

RemoteRun brief(const nats::RunInfo& x) {
  return {.host = x.host,
          .serial = x.serial,
          .run = x.run,
          .startNs = x.meta.startNs,
          .rateHz = x.meta.rateHz,
          .rangeV = x.meta.rangeV,
          .oversampling = x.meta.oversampling,
          .channels = x.meta.channels,
          .ended = x.ended};
}

// Compares run and ended by position, so a new, finished or reordered run counts as a change, but
// a difference in another field alone does not.
bool same(const std::vector<RemoteRun>& a, const std::vector<RemoteRun>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].run != b[i].run || a[i].ended != b[i].ended) return false;
  return true;
}

}  // namespace

RemoteWatch::RemoteWatch(const RemoteOptions& options, std::function<void()> changed, int pollMs)
    : impl_(std::make_unique<Impl>()), changed_(std::move(changed)) {
  // Throws on a bad URL before the thread exists, so there is nothing to stop.
  nats::parse_urls(options.urls);
  where_ = nats::printable_urls(options.urls);
  auto& co = impl_->options;
  co.urls = options.urls;
  if (!options.jetStream.empty()) co.jetStream = options.jetStream;
  co.userFile = options.userFile;
  co.tokenFile = options.tokenFile;
  co.tlsCa = options.tlsCa;
  co.tlsCert = options.tlsCert;
  co.tlsKey = options.tlsKey;
  // Read back after the options are filled in, so error texts show the default name when none was
  // given.
  jetStream_ = co.jetStream;
  // Started last, since the loop reads the options at once.
  thread_ = acq::start_quiet_thread([this, pollMs] { poll_loop(pollMs); });
}

RemoteWatch::~RemoteWatch() {
  {
    // Setting the flag under the mutex keeps the loop from missing it between its check and its
    // wait. The join then lasts until a listing in progress ends.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

RemoteWatch::State RemoteWatch::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void RemoteWatch::poll_loop(int pollMs) {
  // Kept from round to round, so the connection is made once; if making it throws, this stays null
  // and the next round tries again.
  std::shared_ptr<nats::Connection> conn;
  for (;;) {
    State next;
    std::vector<nats::RunInfo> runs;
    try {
      if (!conn) conn = std::make_shared<nats::Connection>(impl_->options);
      try {
        runs = nats::list_runs(*conn);
      } catch (const acq::Error& e) {
        if (e.kind() != acq::ErrorKind::NoBoard) throw;  // no bucket yet: nothing published
      }
      next.connected = conn->connected();
    } catch (const std::exception& e) {
      next.error = e.what();
      next.connected = conn && conn->connected();
    }
    for (const auto& x : runs) next.runs.push_back(brief(x));
    bool news = false;
    {
      std::unique_lock lock(mutex_);
      if (next.error.empty()) impl_->runs = std::move(runs);
      else next.runs = state_.runs;  // a failed listing keeps what was known
      // Must be worked out before state_ is replaced by next below.
      news = next.connected != state_.connected || next.error != state_.error || !same(next.runs, state_.runs);
      impl_->connection = conn;
      state_ = std::move(next);
    }
    // Called on the polling thread with the mutex released, so the callback may call state()
    // without a deadlock.
    if (news && changed_) changed_();
    std::unique_lock lock(mutex_);
    // Sleeps for pollMs or until the destructor wakes it; a stop already asked for returns at
    // once.
    if (cv_.wait_for(lock, std::chrono::milliseconds(pollMs), [this] { return stop_; })) return;
  }
}

// Copies the connection and the run's details under the mutex and builds the Acquisition after
// releasing it, so polling is not held up. The shared pointer keeps the connection alive even if
// the watch goes first.
std::unique_ptr<Acquisition> RemoteWatch::follow(const std::string& serial, const std::string& run,
                                                 double historySeconds) {
  std::shared_ptr<nats::Connection> conn;
  std::optional<nats::RunInfo> info;
  {
    std::lock_guard lock(mutex_);
    conn = impl_->connection;
    for (const auto& x : impl_->runs)
      if (x.serial == serial && x.run == run) info = x;
  }
  if (!conn) throw acq::Error(acq::ErrorKind::Device, "not connected to " + where_);
  if (!info) throw acq::Error(acq::ErrorKind::NoBoard, "no run " + run + " of " + serial + " in the stream " + jetStream_);
  return std::make_unique<Acquisition>(std::move(conn), *info, historySeconds);
}

#else

struct RemoteWatch::Impl {};

RemoteWatch::RemoteWatch(const RemoteOptions&, std::function<void()>, int) {
  throw acq::Error(acq::ErrorKind::BadSetting, "this kavrix-scope was built without NATS: --from is not available");
}
RemoteWatch::~RemoteWatch() = default;
RemoteWatch::State RemoteWatch::state() const { return {}; }
void RemoteWatch::poll_loop(int) {}
std::unique_ptr<Acquisition> RemoteWatch::follow(const std::string&, const std::string&, double) {
  throw acq::Error(acq::ErrorKind::BadSetting, "this kavrix-scope was built without NATS");
}

#endif

}  // namespace kavrix::scope
