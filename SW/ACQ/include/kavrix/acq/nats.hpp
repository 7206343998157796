// Boards carried over a NATS JetStream cluster: a connection (URLs,
// credentials, TLS), a publisher that streams one board's run into the
// stream, and the reading side that lists runs and replays one run into a
// Sink exactly as a local recording would have written it.
//
// Layout in the stream (subjects `kavrix.<host>.<serial>.data|loss|end`,
// key-value bucket `kavrix-meta`, key `<host>.<serial>.<run>`): see
// docs/ARCHITECTURE.md. Every function here may block on the network: one
// request to the server (connect, stream, bucket, a message) waits at most
// the connection's `timeoutMs`, while `read_run`, a RunFollower and a
// Publisher's `join` last as long as the run they carry (ended as each
// says). None takes the program's signals.
//
// What talks to the cluster (Connection, ensure_jet_stream, Publisher,
// list_runs, read_start, read_run) lives in libkavrix-nats.so beside this
// library, loaded on the first such call: when it cannot be loaded, that
// call throws Error(Device) naming the file and the loader's reason.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kavrix/acq/nats_run.hpp"
#include "kavrix/acq/sink.hpp"
#include "kavrix/acq/board_source.hpp"

namespace kavrix::acq::nats {

inline constexpr const char* kDefaultJetStream = "KAVRIX";
inline constexpr const char* kMetaBucket = "kavrix-meta";

// Where to connect and as whom. Credentials never travel in a URL or on a
// command line: they come from the files named here, else from the
// environment (KAVRIX_NATS_USER + KAVRIX_NATS_PASSWORD, or KAVRIX_NATS_TOKEN).
struct ConnectOptions {
  std::string urls;       // "nats://host:4222,tls://other:4222"; a bare host:port means nats://
  std::string jetStream = kDefaultJetStream;
  std::string userFile;   // first line the user, second line the password
  std::string tokenFile;  // first line the token
  std::string tlsCa, tlsCert, tlsKey;  // PEM files; tls:// URLs only
};

// Splits and checks a URL list: scheme nats:// or tls:// (all the same),
// a host and a port. A URL holding user information is refused; the error
// names the URL without it. Throws Error(BadSetting).
std::vector<std::string> parse_urls(const std::string& text);
// The list as it may be printed: user information, if any, removed.
std::string printable_urls(const std::string& text);

// 128 random bits as 32 lower-case hex digits.
std::string new_run_id();
// The short host name.
std::string short_host_name();

// One connection to the cluster and its JetStream context. The client
// reconnects by itself for ever; its own reconnect buffer is kept minimal,
// so that publishing while disconnected fails at once and the publisher's
// window alone holds what is not yet acknowledged. Thread-safe.
class Connection {
 public:
  // Connects within `timeoutMs` per server. Throws Error(Device) with one
  // clear message for: no server reachable, credentials refused, TLS
  // handshake failed, a certificate file that does not load; Error(BadSetting)
  // for bad URLs or options. No message ever holds a credential.
  explicit Connection(const ConnectOptions& options, int timeoutMs = 5000);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& jet_stream() const;
  std::string where() const;  // the URLs, printable
  bool connected() const;
  // The largest message the server accepts, in bytes.
  int64_t max_payload() const;
  struct Impl;
  Impl& impl() { return *impl_; }
  // The Impl is made and freed by the NATS client's library, which this
  // library loads on first use.
  struct ImplFree {
    void operator()(Impl* impl) const noexcept;
  };

 private:
  std::unique_ptr<Impl, ImplFree> impl_;
};

// How `publish` creates the stream when it is missing.
struct JetStreamSetup {
  int replicas = 1;
  bool memory = false;
  int64_t maxBytes = int64_t{1} << 30;
  double maxAgeS = 24 * 3600.0;
};

// Creates the stream (subjects kavrix.>, a 2 min duplicate window) and the
// metadata bucket when missing. An existing stream is used as it is, or
// refused (Error(BadSetting)) when its subjects do not cover kavrix.>.
void ensure_jet_stream(Connection& c, const JetStreamSetup& setup);

// How a reader tells a live run from one whose publisher is gone: the
// publisher rewrites its run's metadata (`alive_ns`) every `refreshMs`
// while it runs, and a reader ends a run that brought neither data nor a
// rewrite for `abandonMs` (source_failed, the rest of it as transport
// loss). 10 s and 60 s; KAVRIX_NATS_ABANDON_S (seconds, 1 to 3600; tests
// shorten it) sets the second and the first is a sixth of it. Read once.
struct Liveness {
  int refreshMs = 10000;
  int abandonMs = 60000;
};
const Liveness& liveness();

struct PublishOptions {
  std::string hostId;          // escaped into the subjects
  std::vector<int> channels;   // published columns, 0-based (0 = AN1)
  double ringSeconds = 30;     // unacknowledged conversions kept, in seconds at the rate
  int maxPending = 64;         // messages awaiting their acknowledgement at most
  int ackTimeoutMs = 5000;     // an acknowledgement later than this: sent again
  int endTimeoutMs = 30000;    // after the board's end, how long to wait for the last acknowledgements
  int aliveEveryMs = liveness().refreshMs;  // the metadata's alive_ns rewritten this often
  // Consecutive blocks (never across a hole) go out as one message until it
  // is full or its first conversion was taken this long ago.
  std::chrono::microseconds gather{100000};
};

struct PublishTotals {
  uint64_t acknowledged = 0;  // conversions the stream confirmed
  std::array<uint64_t, kLossCauses> lost{};
  bool endStored = false;     // the end record was acknowledged
};

// Publishes one board's stream as one run on its own thread: drains the
// stream's ring into a window of messages, each kept until the stream
// acknowledges it, sends again (same message, same id) what timed out or
// failed, and counts as `transport` loss what no longer fits the window.
// Writes the run's metadata to the bucket first and the totals at the end.
class Publisher {
 public:
  // `meta` describes the recording (firstIndex and startNs filled);
  // `onDone` runs on the publisher's thread when it has ended. Throws
  // Error(Device) when the metadata cannot be stored.
  Publisher(Connection& c, BoardSource& board, BoardMeta meta, const PublishOptions& options,
            std::function<void()> onDone);
  ~Publisher();  // joins
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  const std::string& run() const;
  bool done() const;
  void join();
  // After join().
  const PublishTotals& totals() const;
  // Any thread: conversions acknowledged so far, and unacknowledged bytes held.
  uint64_t acknowledged() const;
  uint64_t held_bytes() const;
  struct Impl;
  struct ImplFree {  // joins, then frees (in the NATS client's library)
    void operator()(Impl* impl) const noexcept;
  };

 private:
  std::unique_ptr<Impl, ImplFree> impl_;
};

// Every run in the bucket whose metadata passes the decoder, oldest first
// (by start time). Entries it refuses are left out and, when `refused` is
// given, appended there with the reason. Throws Error.
std::vector<RunInfo> list_runs(Connection& c, std::vector<RefusedRun>* refused = nullptr);

// Where following a run starts: an index and the stream time to deliver
// from (0: the stream's start).
struct ReadStart {
  uint64_t index = 0;
  int64_t deliverFromNs = 0;
};

struct ReadOptions {
  std::vector<int> channels;          // stored columns (0-based); empty: as published
  std::optional<uint64_t> samples;    // stop after this many indexes from the first
  std::function<bool()> stopRequested;  // polled a few times a second
  int quietMs = 0;                    // > 0: end (as stopped) after this long with nothing new
  // Called a few times a second with the indexes accounted so far.
  std::function<void(uint64_t accounted)> progress;
  // > 0: start near the run's newest stored conversion, this many seconds of
  // it before, rather than at its first (a live view of a long run). What
  // lies before the start is skipped, not lost; runs without a fixed rate,
  // or shorter than that, start at their first index.
  double tailSeconds = 0;
  // Or this start, found before by read_start.
  std::optional<ReadStart> start;
  // Called on the reading thread for each message the decoder refuses.
  std::function<void(const std::string& reason)> refused;
  // A run whose publisher refreshes its metadata (RunInfo::aliveNs) ends
  // once neither data nor a refresh came for this long (the result says
  // `abandoned`); runs of publishers that do not refresh are waited for.
  int abandonMs = liveness().abandonMs;
};

// The start for options.tailSeconds, from the board's newest stored message.
ReadStart read_start(Connection& c, const RunInfo& run, double tailSeconds);

struct ReadResult {
  BoardTotals totals;    // totals.end: how the file written ended
  bool ended = false;    // the run's end record was reached
  bool stopped = false;  // by request, by a sample count or by quietness
  // Its publisher is gone (ReadOptions::abandonMs): what was still due, up
  // to the sample count when one was given, is transport loss.
  bool abandoned = false;
  // Messages of this run the decoder refused (malformed, or not matching
  // the run's metadata or its plausible extent), and the first one's reason.
  // What they claimed to cover is a transport hole unless valid ones fill it.
  uint64_t refused = 0;
  std::string refusal;
};

// The runs of `serial` in `runs` (oldest first): all of them for `run` ==
// "all", the one with that id, or for an empty `run` the newest. An empty
// `serial` stands for the only board in the stream. Throws Error(NoBoard)
// when none matches, Error(BadSetting) when the stream holds several boards
// and no serial was given; `where` names the stream in the messages.
// Error(Device) when `run` names an entry in `refused` (metadata the decoder
// refused), with its reason.
std::vector<RunInfo> choose_runs(const std::vector<RunInfo>& runs, const std::string& serial,
                                 const std::string& run, const std::string& where,
                                 const std::vector<RefusedRun>& refused = {});

// One line saying `run` was abandoned after `abandonMs` without its publisher.
std::string abandoned_message(const RunInfo& run, int abandonMs);

// Replays `run` into `sink` (begin, blocks and holes in index order,
// flushes once a second, finish) through an ordered ephemeral consumer on
// kavrix.<host>.<serial>.*. Indexes missing from the stream become holes
// with cause transport, a conversion already placed is dropped, and the
// publisher's own loss records keep their cause. The file's end: finished
// at the run's end or the sample count, stopped on request, source_failed
// when the run is abandoned or the stream fails, write_failed when the sink
// does. Every message passes the
// decoder first; one it refuses is counted in the result and otherwise
// ignored. Throws Error.
ReadResult read_run(Connection& c, const RunInfo& run, Sink& sink, const ReadOptions& options);

// One run of a remote board followed live, as a local BoardSource would give
// it: read_run on a thread of its own into a SampleRing of eight columns
// (the columns not published stay 0). A consumer that lags is waited for,
// never overrun: the stream store keeps what it has not taken yet, so a
// RunFollower loses nothing as `recorder`.
class RunFollower final : public Source {
 public:
  // Checks `options.channels` against the published columns (Error
  // BadSetting); the ring holds `ringSeconds` at the run's rate.
  RunFollower(std::shared_ptr<Connection> connection, RunInfo run, ReadOptions options, double ringSeconds,
               Wakeup& wakeup);
  ~RunFollower() override;  // request_stop() and join
  RunFollower(const RunFollower&) = delete;
  RunFollower& operator=(const RunFollower&) = delete;

  void request_stop() override;
  SampleRing& ring() override { return *ring_; }
  const std::shared_ptr<SampleRing>& shared_ring() const override { return ring_; }
  // The index the following starts at (the run's first, or near its end
  // with options.tailSeconds).
  uint64_t first_index() const override { return first_; }
  int64_t start_ns() const override { return startNs_; }
  SourceProgress progress() const override;
  const RunInfo& run() const { return run_; }
  // Messages the decoder refused so far.
  uint64_t refused() const { return refused_.load(); }
  // Stored columns: options.channels, else those published.
  const std::vector<int>& channels() const { return channels_; }

 private:
  class RingSink;
  void follow();

  std::shared_ptr<Connection> connection_;
  RunInfo run_;
  ReadOptions options_;
  std::vector<int> channels_;
  uint64_t first_ = 0;
  int64_t startNs_ = 0;
  std::shared_ptr<SampleRing> ring_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> accounted_{0}, delivered_{0}, refused_{0};
  std::array<std::atomic<uint64_t>, kLossCauses> lost_{};
  std::thread thread_;
};

}  // namespace kavrix::acq::nats
