// The table through which libkavrix-acq calls the NATS client's library,
// libkavrix-nats.so, which libkavrix-acq loads on first use (nats_loader.cpp):
// a process that never touches the network never maps the client. Both
// libraries are built together from this header; the version guards against
// a file from another build. Exceptions (acq::Error) pass through as from
// any call: one libstdc++ and one type of each in the process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kavrix/acq/nats.hpp"

namespace kavrix::acq::nats {

inline constexpr uint32_t kNatsFunctionsVersion = 1;
inline constexpr const char* kNatsLibraryFile = "libkavrix-nats.so";

struct NatsFunctions {
  uint32_t version;
  uint32_t size;  // sizeof(NatsFunctions) in the library's build

  // Connection: the Impl is the library's own; freed only by `disconnect`.
  Connection::Impl* (*connect)(const ConnectOptions& options, int timeoutMs);
  void (*disconnect)(Connection::Impl* impl) noexcept;
  const std::string& (*jet_stream)(const Connection::Impl& impl);
  std::string (*where)(const Connection::Impl& impl);
  bool (*connected)(const Connection::Impl& impl);
  int64_t (*max_payload)(const Connection::Impl& impl);

  void (*ensure_jet_stream)(Connection& c, const JetStreamSetup& setup);
  std::vector<RunInfo> (*list_runs)(Connection& c, std::vector<RefusedRun>* refused);
  ReadStart (*read_start)(Connection& c, const RunInfo& run, double tailSeconds);
  ReadResult (*read_run)(Connection& c, const RunInfo& run, Sink& sink, const ReadOptions& options);

  // Publisher: the Impl is the library's own; `unpublish` joins and frees it.
  Publisher::Impl* (*publish)(Connection& c, BoardSource& board, BoardMeta meta, const PublishOptions& options,
                              std::function<void()> onDone);
  void (*unpublish)(Publisher::Impl* impl) noexcept;
  void (*join)(Publisher::Impl& impl);
  const std::string& (*run)(const Publisher::Impl& impl);
  bool (*done)(const Publisher::Impl& impl);
  const PublishTotals& (*totals)(const Publisher::Impl& impl);
  uint64_t (*acknowledged)(const Publisher::Impl& impl);
  uint64_t (*held_bytes)(const Publisher::Impl& impl);
};

// The library's table, loaded once (thread-safe). Throws Error(Device) with
// the file's path and the loader's reason when it cannot be loaded.
const NatsFunctions& nats_functions();

}  // namespace kavrix::acq::nats

// The library's one export.
extern "C" const kavrix::acq::nats::NatsFunctions* kavrix_nats_entry() noexcept;
