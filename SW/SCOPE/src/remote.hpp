// The scope's view of a JetStream stream: a thread of its own connects and
// lists the stream's runs every couple of seconds; the window reads the
// newest list and follows one run through an Acquisition. Only `follow` and
// the destructor wait on the network: the window calls the first from its
// background thread, and the second (at most one connection timeout) only
// when it closes. Builds without NATS refuse at construction.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "acquisition.hpp"

namespace kavrix::scope {

// Where the runs are, as `kavrix record --from` takes it. Credentials come
// from the files named here or from the environment, never from the URL.
struct RemoteOptions {
  std::string urls;    // nats://host:port[,...] or tls://...
  std::string jetStream;  // empty: the default JetStream stream
  std::string run;     // empty: the newest run of the board
  std::string userFile, tokenFile, tlsCa, tlsCert, tlsKey;
};

// One run in the stream, as the window needs it.
struct RemoteRun {
  std::string host, serial, run;
  int64_t startNs = 0;
  double rateHz = 0, rangeV = 0;
  int oversampling = 1;
  std::vector<int> channels;  // published, 0-based
  bool ended = false;
};

class RemoteWatch {
 public:
  // Checks the URLs at once (acq::Error BadSetting, the message naming them
  // without user information), then connects and polls on its own thread.
  // `changed` runs on that thread after each poll that brought news (the
  // connection, its error or the list changed). Throws acq::Error
  // BadSetting in a build without NATS.
  RemoteWatch(const RemoteOptions& options, std::function<void()> changed, int pollMs = 2000);
  ~RemoteWatch();  // stops polling and joins (at most one connection timeout)
  RemoteWatch(const RemoteWatch&) = delete;
  RemoteWatch& operator=(const RemoteWatch&) = delete;

  // The URLs as they may be shown, and the stream's name.
  const std::string& where() const { return where_; }
  const std::string& jet_stream() const { return jetStream_; }

  struct State {
    bool connected = false;
    std::string error;            // the last connection or listing failure; no credential in it
    std::vector<RemoteRun> runs;  // oldest first
  };
  State state() const;

  // Follows run `run` of `serial` (as listed last) into a new capture of
  // `historySeconds`. Waits on the network (where the following starts), up
  // to the connection's timeouts: not for the window's thread. Throws
  // acq::Error when it is not listed or not followable, or when there is no
  // connection yet.
  std::unique_ptr<Acquisition> follow(const std::string& serial, const std::string& run, double historySeconds);

  struct Impl;

 private:
  void poll_loop(int pollMs);

  std::string where_, jetStream_;
  std::unique_ptr<Impl> impl_;
  std::function<void()> changed_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  State state_;
  std::thread thread_;
};

}  // namespace kavrix::scope
