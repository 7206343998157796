// Shared by the connection, the publisher and the reader: RAII for the
// client's objects, and the metadata's JSON form.
#pragma once

#include <nats/nats.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "kavrix/acq/nats.hpp"
#include "nats_wire.hpp"

namespace kavrix::acq::nats {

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

struct Connection::Impl {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  std::string stream;
  std::string where;
};

// "what failed: the client's reason" as an Error(Device).
[[noreturn]] void fail(const std::string& what, natsStatus s);

std::string subject(const std::string& host, const std::string& serial, const char* kind);

// Replies to our requests and publications arrive under this prefix.
inline constexpr const char* kInboxPrefix = "_KAVRIX_INBOX";

// Opens the metadata bucket; creates it with `replicas` when `create`.
KvPtr open_bucket(Connection& c, bool create, int replicas = 1, bool memory = false);

}  // namespace kavrix::acq::nats
