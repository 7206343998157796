// Shared by the connection, the publisher and the reader in the client's
// library (libkavrix-nats): RAII for the client's objects, the connection's
// state. Its functions have names of their own (namespace client), never
// those of the public API that libkavrix-acq forwards to them.
#pragma once

#include <nats/nats.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "kavrix/acq/nats.hpp"
#include "nats_wire.hpp"

namespace kavrix::acq::nats {

struct Connection::Impl {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  std::string jetStream;
  std::string where;
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl();
};

}  // namespace kavrix::acq::nats

namespace kavrix::acq::nats::client {

template <class T, void (*Destroy)(T*)>
struct Deleter {
  void operator()(T* p) const {
    if (p) Destroy(p);
  }
};
using MsgPtr = std::unique_ptr<natsMsg, Deleter<natsMsg, natsMsg_Destroy>>;
// Unsubscribed before it is freed: the client's reading thread may be
// handing it a message at that moment.
inline void unsubscribe_and_destroy(natsSubscription* sub) {
  natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
}
using SubPtr = std::unique_ptr<natsSubscription, Deleter<natsSubscription, unsubscribe_and_destroy>>;
using StreamInfoPtr = std::unique_ptr<jsStreamInfo, Deleter<jsStreamInfo, jsStreamInfo_Destroy>>;
using KvPtr = std::unique_ptr<kvStore, Deleter<kvStore, kvStore_Destroy>>;
using KvEntryPtr = std::unique_ptr<kvEntry, Deleter<kvEntry, kvEntry_Destroy>>;

// "what failed: the client's reason" as an Error(Device).
[[noreturn]] void fail(const std::string& what, natsStatus s);

std::string subject(const std::string& host, const std::string& serial, const char* kind);

// Replies to our requests and publications arrive under this prefix.
inline constexpr const char* kInboxPrefix = "_KAVRIX_INBOX";

// Opens the metadata bucket; creates it with `replicas` when `create`.
enum class JetStorage { File, Memory };
// The metadata bucket: opened, or made when missing (a publisher's side).
enum class BucketMissing { Refuse, Create };
KvPtr open_bucket(Connection& c, BucketMissing missing, int replicas = 1, JetStorage storage = JetStorage::File);

// What libkavrix-acq's Connection, ensure_jet_stream, list_runs, read_start and
// read_run forward to (nats.hpp documents them).
Connection::Impl* connect(const ConnectOptions& options, int timeoutMs);
void disconnect(Connection::Impl* impl) noexcept;
const std::string& connection_jet_stream(const Connection::Impl& impl);
std::string connection_where(const Connection::Impl& impl);
bool connection_connected(const Connection::Impl& impl);
int64_t connection_max_payload(const Connection::Impl& impl);
void make_jet_stream(Connection& c, const JetStreamSetup& setup);
std::vector<RunInfo> list_all_runs(Connection& c, std::vector<RefusedRun>* refused);
ReadStart find_start(Connection& c, const RunInfo& run, double tailSeconds);
ReadResult replay_run(Connection& c, const RunInfo& run, Sink& sink, const ReadOptions& options);

// What libkavrix-acq's Publisher forwards to.
Publisher::Impl* publish(Connection& c, BoardSource& stream, BoardMeta meta, const PublishOptions& options,
                         std::function<void()> onDone);
void unpublish(Publisher::Impl* impl) noexcept;
void publisher_join(Publisher::Impl& impl);
const std::string& publisher_run(const Publisher::Impl& impl);
bool publisher_done(const Publisher::Impl& impl);
const PublishTotals& publisher_totals(const Publisher::Impl& impl);
uint64_t publisher_acknowledged(const Publisher::Impl& impl);
uint64_t publisher_held_bytes(const Publisher::Impl& impl);

}  // namespace kavrix::acq::nats::client
