// Hot-plug storm: three boards plugged and unplugged a thousand times while
// four processes have the library loaded with callbacks, one of them
// opening, commanding and closing boards all the while.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include "library_fixture.hpp"
#include "probe.hpp"

namespace kavrix::stress {
namespace {

using test::board;
using test::Event;
using test::Probe;

// KAVRIX_STORM_CYCLES lowers the count where every event costs much more
// (ThreadSanitizer builds).
int storm_cycles() {
  const char* text = std::getenv("KAVRIX_STORM_CYCLES");
  const int cycles = text != nullptr ? std::atoi(text) : 0;
  return cycles > 0 ? cycles : 1000;
}

const std::vector<std::string> kSerials{"KXST0001", "KXST0002", "KXST0003"};

struct SlotView {
  int state;
  std::string serial;
};

// Parses a probe's "table" reply: ten "state:serial" words.
std::vector<SlotView> parse_table(const std::string& text) {
  std::vector<SlotView> slots;
  std::istringstream words(text);
  std::string word;
  while (words >> word) {
    const auto colon = word.find(':');
    slots.push_back({std::stoi(word.substr(0, colon)), word.substr(colon + 1)});
  }
  return slots;
}

class HotplugStorm : public test::LibraryFixture {
 protected:
  // Four processes with the library and a callback; the first one opens,
  // commands and closes boards in a loop.
  void start_processes() {
    for (int i = 0; i < 4; ++i) {
      probes_.push_back(std::make_unique<Probe>(make_dir("probe" + std::to_string(i))));
      Probe& probe = *probes_.back();
      ASSERT_TRUE(probe.ok("mark before-load"));
      ASSERT_TRUE(probe.load_with_callback());
      ASSERT_TRUE(probe.ok("mark loaded"));
    }
    ASSERT_TRUE(probes_[0]->ok("worker-start"));
    started_ = std::chrono::steady_clock::now();
  }

  void report(size_t eventsPerProcess) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    std::cout << "[ storm    ] " << storm_cycles() << " cycles, " << eventsPerProcess << " events per process in "
              << seconds << " s\n";
  }

  // With the three boards present and the storm over: the opener made
  // progress, every process reads a table that agrees with dev/, has no
  // descriptor more than after loading and none after unloading, and ends
  // cleanly. Afterwards each probe holds every event its callback heard.
  void check_end_state() {
    const auto summary = probes_[0]->run("worker-stop");
    ASSERT_TRUE(summary.has_value());
    uint64_t opens = 0, done = 0, failed = 0;
    std::istringstream(*summary) >> opens >> done >> failed;
    std::cout << "[ storm    ] opener: " << opens << " opens, " << done << " commands done, " << failed
              << " failed (board gone)\n";
    EXPECT_GT(opens, 0u);
    EXPECT_GT(done, 0u);

    std::multiset<std::string> present;
    for (const auto& device : sim().list()) present.insert(device.serial);
    ASSERT_EQ(present, std::multiset<std::string>(kSerials.begin(), kSerials.end()));
    for (auto& probe : probes_) {
      SCOPED_TRACE(probe->dir());
      const auto table = probe->run("table");
      ASSERT_TRUE(table.has_value());
      const auto slots = parse_table(*table);
      ASSERT_EQ(slots.size(), 10u) << *table;
      std::multiset<std::string> live;  // a board in two slots shows up twice
      for (const SlotView& s : slots) {
        if (s.state != DEV_NOT_EXIST) live.insert(s.serial);
        EXPECT_NE(s.state, DEV_EXIST_OPENED) << *table;  // the opener closed everything
      }
      EXPECT_EQ(live, present) << *table;
      EXPECT_EQ(probe->run("fd-diff loaded"), "") << "descriptors leaked";
    }
    for (auto& probe : probes_) {
      SCOPED_TRACE(probe->dir());
      ASSERT_TRUE(probe->ok("unload"));
      EXPECT_EQ(probe->run("fd-diff before-load"), "") << "descriptors left after unload";
      const auto status = probe->quit();
      ASSERT_TRUE(status.has_value());
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    }
  }

  std::vector<std::unique_ptr<Probe>> probes_;
  std::mt19937 random_{20231};
  std::chrono::steady_clock::time_point started_;
};

// Each half cycle ends when every process has heard all of its events. So
// within a half the slots are known: boards plugged into an empty table
// take slots 0, 1, 2 in plug order and leave from the same slots, and every
// process hears exactly that sequence.
TEST_F(HotplugStorm, PacedEveryProcessHearsTheSameEventsWithTheSameIndexes) {
  ASSERT_NO_FATAL_FAILURE(start_processes());
  std::vector<Event> expected;
  auto heard_by_all = [&] {
    for (auto& probe : probes_) {
      if (!probe->wait_events(expected.size())) return false;
    }
    return true;
  };
  auto plug_all = [&] {
    std::vector<std::string> order = kSerials;
    std::shuffle(order.begin(), order.end(), random_);
    std::map<std::string, int> slot;
    for (const std::string& serial : order) {
      sim().plug(board(serial));
      slot[serial] = static_cast<int>(slot.size());
      expected.emplace_back(slot[serial], USB_DEVICE_PLUGGED);
    }
    return slot;
  };
  for (int cycle = 0; cycle < storm_cycles(); ++cycle) {
    const auto slot = plug_all();
    ASSERT_TRUE(heard_by_all()) << "plug-ins of cycle " << cycle << " not heard by every process";
    std::vector<std::string> order = kSerials;
    std::shuffle(order.begin(), order.end(), random_);
    for (const std::string& serial : order) {
      ASSERT_TRUE(sim().unplug(serial));
      expected.emplace_back(slot.at(serial), USB_DEVICE_REMOVED);
    }
    ASSERT_TRUE(heard_by_all()) << "removals of cycle " << cycle << " not heard by every process";
  }
  plug_all();
  ASSERT_TRUE(heard_by_all());
  report(expected.size());

  ASSERT_NO_FATAL_FAILURE(check_end_state());
  for (auto& probe : probes_) {
    SCOPED_TRACE(probe->dir());
    EXPECT_EQ(probe->events().size(), expected.size());
    EXPECT_TRUE(probe->events() == expected) << "event sequences differ";
  }
}

// No pauses: events pile up in every process's queue and the processes fall
// far behind each other, so a slot is often handed to the next board before
// a slower process has handled the last one's removal. Indexes then depend
// on timing, but every callback still hears every arrival and every removal
// exactly once, and the table ends as dev/ says.
TEST_F(HotplugStorm, UnpacedEveryProcessHearsEveryEventOnce) {
  ASSERT_NO_FATAL_FAILURE(start_processes());
  const int cycles = storm_cycles();
  for (int cycle = 0; cycle < cycles; ++cycle) {
    std::vector<std::string> order = kSerials;
    std::shuffle(order.begin(), order.end(), random_);
    for (const std::string& serial : order) sim().plug(board(serial));
    std::shuffle(order.begin(), order.end(), random_);
    for (const std::string& serial : order) ASSERT_TRUE(sim().unplug(serial));
  }
  for (const std::string& serial : kSerials) sim().plug(board(serial));
  const size_t plugs = 3 * static_cast<size_t>(cycles + 1);
  const size_t removals = 3 * static_cast<size_t>(cycles);
  for (auto& probe : probes_) ASSERT_TRUE(probe->wait_events(plugs + removals)) << probe->dir();
  report(plugs + removals);

  ASSERT_NO_FATAL_FAILURE(check_end_state());
  for (auto& probe : probes_) {
    SCOPED_TRACE(probe->dir());
    size_t heardPlugs = 0, heardRemovals = 0;
    for (const Event& e : probe->events()) {
      EXPECT_LT(e.first, 10);
      (e.second == USB_DEVICE_PLUGGED ? heardPlugs : heardRemovals)++;
    }
    EXPECT_EQ(heardPlugs, plugs);
    EXPECT_EQ(heardRemovals, removals);
  }
}

}  // namespace
}  // namespace kavrix::stress
