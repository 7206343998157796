// One simulated board: its firmware (configuration, converter, command set,
// continuous sampling) and its share of the driver (FIFO, version text).
// Not thread-safe: the simulator's core serialises every call.
//
// Conversions are produced by elapsed time whenever the board is looked at
// (a request, a trigger, stats), so an idle or unread board costs nothing and
// every observation sees exactly the conversions due by then.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "adc_config.hpp"
#include "fault_table.hpp"
#include "kavrix/driver_protocol.hpp"
#include "kavrix/sim/simulator.hpp"
#include "output_buffer.hpp"
#include "sample_fifo.hpp"
#include "signal_generator.hpp"

namespace kavrix::sim {

using Clock = std::chrono::steady_clock;
inline constexpr int kChannels = 8;

struct Outcome {
  uint32_t status = 0;
  uint32_t returned = 0;
  bool enterDfu = false;  // the board leaves the bus once the request is answered
  bool waits = false;     // a FIFO run wait, checked: the session waits, then answers it
};

class Board {
 public:
  Board(const BoardIdentity& identity, std::string path, std::size_t fifoBytes, bool dfuMode, Clock::time_point now);

  const BoardIdentity& identity() const noexcept { return identity_; }
  const std::string& path() const noexcept { return path_; }
  bool dfuMode() const noexcept { return dfuMode_; }
  bool isBoard() const noexcept;  // a board of ours (not foreign, not DFU)

  // A control request; `out` receives the output bytes (at most outCapacity).
  Outcome control(uint32_t code, std::span<const uint8_t> in, uint32_t outCapacity,
                  OutputBuffer& out, Clock::time_point now);
  // A FIFO read's (or run read's) output is borrowed from the FIFO's ring (see SampleFifo):
  // once it is sent, this gives its room back to the converter.
  void releaseFifoRead() noexcept { fifo_.release(); }
  // The FIFO run wait: whether its answer is due now for `wantBytes` (see
  // driver_protocol.hpp), else when it will be by the run's own clock;
  // nullopt there: only an event (a trigger, new settings, a Wake, the
  // time-out) can make it due.
  struct WaitCheck {
    bool due = false;
    std::optional<Clock::time_point> at;
  };
  WaitCheck fifoWaitCheck(std::size_t wantBytes, Clock::time_point now);
  // Its answer: first index, status record, one run (borrowed, as a run read).
  Outcome fifoWaitRead(uint32_t outCapacity, OutputBuffer& out, Clock::time_point now);
  std::size_t fifoCapacity() const noexcept { return fifo_.capacity(); }
  // The pipe write's effect once it completes.
  Outcome write(std::span<const uint8_t> in, Clock::time_point now);
  void trigger(Clock::time_point now);

  void setSignal(int channel, const Signal& signal, Clock::time_point now);
  void setConfig(const ConfigBytes& config, Clock::time_point now);
  void setDfuPin(uint8_t level) noexcept { dfuPin_ = level; }
  void setDriverVersion(const std::string& text) { driverVersion_ = text; }
  void setFirmwareVersion(const std::string& text);
  void setFirmwareText2(const std::string& text);
  // Texts, signals and the request record move over when a board enters
  // DFU mode and when it comes back from it.
  void adoptPersonality(const Board& other);

  void recordRequest(uint32_t code, std::span<const uint8_t> in);
  void recordWrite(std::span<const uint8_t> in);
  BoardStats stats(Clock::time_point now);

  FaultTable faults;
  // Connection state, kept by the core.
  bool present = true;
  bool open = false;
  int wakeFd = -1;         // the open connection's wake-up descriptor
  uint64_t opens = 0;
  uint64_t refusedOpens = 0;
  uint64_t cancels = 0;

 private:
  Outcome command(std::span<const uint8_t> packet, Clock::time_point now);
  Outcome fifoStatus(uint32_t outCapacity, OutputBuffer& out, Clock::time_point now);
  void putFifoStatus(uint8_t* record) const noexcept;
  Outcome query(std::span<const uint8_t> in, uint32_t outCapacity, OutputBuffer& out,
                Clock::time_point now);
  void advance(Clock::time_point now);
  void beginRun(Clock::time_point now);
  std::size_t produce(std::size_t n);  // returns conversions considered
  void storeOne(Clock::time_point now);
  void readOnce(uint8_t* codes, Clock::time_point now);
  void rebuildSignals();
  double seconds(Clock::time_point t) const noexcept;
  ConfigBytes reportedConfig() const noexcept;

  BoardIdentity identity_;
  std::string path_;
  bool dfuMode_;
  Clock::time_point created_;

  ConfigBytes config_;
  AdcFields fields_;
  std::array<Signal, kChannels> signals_;
  std::array<SignalGenerator, kChannels> generators_;
  uint8_t dfuPin_ = 0;
  std::string driverVersion_;
  std::array<uint8_t, proto::kVersionTextBytes> firmwareVersion_{};
  std::array<uint8_t, proto::kVersionTextBytes> firmwareText2_{};

  SampleFifo fifo_;
  bool sampling_ = false;
  bool standBy_ = false;
  bool armed_ = false;         // periodic conversions are being produced
  bool levelWaiting_ = false;  // level trigger: discarding until the level is met
  double rate_ = 0.0;
  double runStartSec_ = 0.0;
  uint64_t runConsidered_ = 0;  // conversions of this run's clock so far
  uint64_t runMade_ = 0;        // towards SampleCount: stored and dropped alike
  uint64_t conversionNo_ = 0;   // the board's conversion number (the counter signal)
  // Which of this run's conversions got which index: conversion number
  // runIndexedFrom_ of the run's clock has index runFirstIndex_.
  uint64_t runIndexedFrom_ = 0;
  uint64_t runFirstIndex_ = 0;
  void markRunIndex(uint64_t considered) noexcept {
    runIndexedFrom_ = considered;
    runFirstIndex_ = fifo_.produced();
  }
  uint64_t stored_ = 0;
  std::vector<uint8_t> scratch_;

  std::map<uint32_t, RequestStats> requests_;
  RequestStats writes_;
};

}  // namespace kavrix::sim
