// The client library's one export: the table libkavrix-acq calls through.
#include "nats_functions.hpp"
#include "nats_internal.hpp"

namespace kavrix::acq::nats::client {
namespace {

// Binds the client's functions into one constant table, which kavrix_nats_entry hands out by
// address. Designated initializers must follow the struct's declaration order, and a pointer left
// out without a default becomes null without an error. What connect returns is owned by the caller
// until it goes to disconnect, which deletes it.
constexpr NatsFunctions kFunctions{
    .version = kNatsFunctionsVersion,
    .size = sizeof(NatsFunctions),
    .connect = connect,
    .disconnect = disconnect,
    .jet_stream = connection_jet_stream,
    .where = connection_where,
    .connected = connection_connected,
    .max_payload = connection_max_payload,
    .ensure_jet_stream = make_jet_stream,
    .list_runs = list_all_runs,
    .read_start = find_start,
    .read_run = replay_run,
    .publish = publish,
    .unpublish = unpublish,
    .join = publisher_join,
    .run = publisher_run,
    .done = publisher_done,
    .totals = publisher_totals,
    .acknowledged = publisher_acknowledged,
    .held_bytes = publisher_held_bytes,
};

}  // namespace
}  // namespace kavrix::acq::nats::client

// C linkage keeps the symbol's name unmangled, and default visibility exports it even when the
// library is built with hidden symbols.
extern "C" __attribute__((visibility("default"))) const kavrix::acq::nats::NatsFunctions* kavrix_nats_entry() noexcept {
  // The table has static storage: callers must not free it, and the pointer holds only while this
  // library stays loaded.
  return &kavrix::acq::nats::client::kFunctions;
}
