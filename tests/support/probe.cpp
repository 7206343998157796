/*
 * Drives a second process by sending a command line and reading its output until the reply
 * arrives. Replies start with an equals sign; the other expected lines are events. Readers offer
 * each line to take_event first, so an event printed between a command and its reply is stored and
 * not taken for the answer. quit reads to the end of output before it collects the wait status.
 */
#include "probe.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "library_fixture.hpp"
#include "log_reader.hpp"
#include "wait_until.hpp"

namespace kavrix::test {

Probe::Probe(const std::string& dir) : dir_(dir), child_(KAVRIX_PROBE_PATH, {library_path()}, dir) {}

std::optional<std::string> Probe::run(const std::string& command, std::chrono::milliseconds deadline) {
  if (!child_.send(command)) return std::nullopt;
  // The deadline covers the whole exchange: each read gets only the time left, so a stream of
  // events cannot extend it.
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    const auto line = child_.read_line(left);
    if (!line) return std::nullopt;
    if (take_event(*line)) continue;
    if (line->rfind("= ", 0) == 0) return line->substr(2);
    if (*line == "=") return std::string();
    ADD_FAILURE() << "probe said: " << *line;
    return std::nullopt;
  }
}

long Probe::number(const std::string& command) {
  const auto answer = run(command);
  if (!answer) return kNoAnswer;
  try {
    // A reply of "-1" stays distinct from kNoAnswer, which is -1000.
    return std::stol(*answer);
  } catch (const std::exception&) {
    ADD_FAILURE() << command << ": not a number: " << *answer;
    return kNoAnswer;
  }
}

bool Probe::ok(const std::string& command) {
  const auto answer = run(command);
  EXPECT_EQ(answer, "0") << command;
  return answer == "0";
}

// The && sends "ready" only after "load" has answered 0.
bool Probe::load() { return ok("load") && ok("ready"); }

bool Probe::wait_events(std::size_t n, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  // n is a total since the probe started: with 2 events stored, wait_events(3) waits for one more.
  while (events_.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const auto line = child_.read_line(left);
    if (!line) return false;
    if (!take_event(*line)) {
      ADD_FAILURE() << "probe said: " << *line;
      return false;
    }
  }
  return true;
}

std::optional<int> Probe::quit() {
  child_.send("quit");
  // Whatever it printed up to its end: late events must show up too.
  while (const auto line = child_.read_line(std::chrono::seconds(60))) {
    if (!take_event(*line)) ADD_FAILURE() << "probe said: " << *line;
  }
  return child_.wait(std::chrono::seconds(60));
}

std::vector<std::string> Probe::log_lines() const { return log_lines_of(dir_ + "/KavrixIO.log"); }

bool Probe::wait_for_log_line(const std::string& line, int times) const {
  return wait_until([&] { return count_line(log_lines(), line) >= times; });
}

bool Probe::take_event(const std::string& line) {
  int index = 0;
  unsigned event = 0;
  // Both numbers must convert: "event 0 1" stores the pair (0, 1), while "= 0" is left to the
  // caller.
  if (std::sscanf(line.c_str(), "event %d %u", &index, &event) != 2) return false;
  events_.emplace_back(index, event);
  return true;
}

}  // namespace kavrix::test
