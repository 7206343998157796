// The test's side of a stress probe process (stress_probe.cpp): commands
// and their replies, and the hot-plug events its callback printed, kept in
// the order they came.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "child_process.hpp"

namespace kavrix::stress {

using Event = std::pair<int, uint32_t>;  // device index, event

class Probe {
 public:
  // Starts the probe in working directory `dir`; the library is not loaded yet.
  explicit Probe(const std::string& dir);

  // Runs one command; its reply text, or nullopt when the probe did not
  // answer in time (events printed meanwhile are kept).
  std::optional<std::string> run(const std::string& command,
                                 std::chrono::milliseconds deadline = std::chrono::seconds(60));
  // run(), expecting the reply "0".
  bool ok(const std::string& command);

  // Loads the library, waits for the monitor's first enumeration and sets
  // the callback.
  bool load_with_callback();

  // Waits until `n` events in all have arrived.
  bool wait_events(std::size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(60));
  const std::vector<Event>& events() const noexcept { return events_; }

  // Ends the probe with "quit"; reads what it still printed; its wait status.
  std::optional<int> quit();

  const std::string& dir() const noexcept { return dir_; }
  test::ChildProcess& process() noexcept { return child_; }

 private:
  bool take_event(const std::string& line);

  std::string dir_;
  test::ChildProcess child_;
  std::vector<Event> events_;
};

}  // namespace kavrix::stress
