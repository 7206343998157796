// The control protocol of sim.sock: one JSON object per line each way.
// A request names its command in "cmd"; the reply has "ok" and either the
// command's data or "error", one line naming the problem.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "kavrix/sim/simulator.hpp"

namespace kavrix::sim {

inline constexpr std::size_t kMaxControlLine = 64 * 1024;

// Runs one request line against the simulator; never throws.
nlohmann::json run_control_request(std::string_view line, Simulator::Core& core) noexcept;

// The machine-readable forms that `kavrix-sim --json` prints.
nlohmann::json device_json(const DeviceInfo& d);
nlohmann::json stats_json(const BoardStats& s);

// Parsing shared by both ends. Each throws std::invalid_argument naming the
// bad text.
uint32_t parse_hex(std::string_view text, uint32_t max, std::string_view what);
ConfigBytes parse_config_hex(std::string_view text);
std::string to_hex(std::span<const uint8_t> bytes);
SignalKind parse_signal_kind(std::string_view text);
FaultKind parse_fault_kind(std::string_view text, bool& clear);

}  // namespace kavrix::sim
