// The test's side of a probe process (probe_main.cpp): a second process
// using the library, its commands and their replies, and the hot-plug
// events its callback printed, kept in the order they came.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "child_process.hpp"

namespace kavrix::test {

using Event = std::pair<int, uint32_t>;  // device index, event

class Probe {
 public:
  // Starts the probe in working directory `dir`; the library is not loaded yet.
  explicit Probe(const std::string& dir);

  // Runs one command; its reply text, or nullopt when the probe did not
  // answer in time (events printed meanwhile are kept).
  std::optional<std::string> run(const std::string& command,
                                 std::chrono::milliseconds deadline = std::chrono::seconds(60));
  // run() for a command whose reply is a number; kNoAnswer when there was none.
  static constexpr long kNoAnswer = -1000;
  long number(const std::string& command);
  // run(), expecting the reply "0".
  bool ok(const std::string& command);

  // Loads the library and waits for the monitor's first enumeration.
  bool load();
  // load(), then sets the callback.
  bool load_with_callback() { return load() && ok("notify"); }

  // Waits until `n` events in all have arrived.
  bool wait_events(std::size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(60));
  const std::vector<Event>& events() const noexcept { return events_; }

  // Ends the probe with "quit"; reads what it still printed; its wait status.
  std::optional<int> quit();

  // The probe's own log, in its working directory.
  std::vector<std::string> log_lines() const;
  bool wait_for_log_line(const std::string& line, int times = 1) const;

  const std::string& dir() const noexcept { return dir_; }
  ChildProcess& process() noexcept { return child_; }

 private:
  bool take_event(const std::string& line);

  std::string dir_;
  ChildProcess child_;
  std::vector<Event> events_;
};

}  // namespace kavrix::test
