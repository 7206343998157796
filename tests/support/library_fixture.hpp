// The test fixture for everything that uses libKavrixIO.so.
//
// Each test gets a fresh temporary folder holding its XDG_RUNTIME_DIR and
// its working directory (where the library writes KavrixIO.log), and an
// in-process simulator serving the runtime directory. The library is loaded
// with dlopen only when the test calls load(), so boards can be plugged
// first (the library's constructor enumerates at load), and unloaded with
// dlclose at the latest at teardown.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kavrix/sim/simulator.hpp"
#include "kavrix_api.hpp"
#include "log_reader.hpp"
#include "wait_until.hpp"

namespace kavrix::test {

// Path of the library under test (set by the build).
const char* library_path();

// A board identity with the default vendor and product ids.
kavrix::sim::BoardIdentity board(const std::string& serial);

// ASCII upper case, as the library stores interface paths.
std::string upper(std::string text);

class LibraryFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Loads the library (its constructor runs now) and resolves the exports.
  // Fails the test when it cannot be loaded.
  void load();
  // load(), then waits until the monitor thread has run the first
  // enumeration, so the table holds the boards plugged before.
  void load_ready();
  // dlclose. Returns true when the library is really gone from the process.
  bool unload();
  bool loaded() const noexcept { return library_ != nullptr; }

  const KavrixApi& api() const noexcept { return api_; }
  // Exports the library did not have.
  const std::vector<std::string>& missing_exports() const noexcept { return missing_; }

  kavrix::sim::Simulator& sim() { return *sim_; }
  // Waits until the driver no longer holds `serial` open (it learns of a
  // close when it reads the connection's end).
  bool wait_board_closed(const std::string& serial,
                         std::chrono::milliseconds deadline = kDefaultDeadline);

  // Stops the simulator: the driver goes away (its dev/ entries and socket go).
  void stop_simulator() { sim_.reset(); }
  // Starts a simulator again after stop_simulator(), with FIFOs of
  // `fifoBytes` (the simulator's default when 0).
  void start_simulator(size_t fifoBytes = 0);

  // How many connections to the driver this process holds: the descriptors
  // in /proc/self/fd that are sockets connected to the driver's socket (the
  // library's end, not the in-process simulator's).
  int driver_connections() const;

  // Folders of this test.
  const std::string& temp_dir() const noexcept { return temp_; }
  const std::string& xdg_dir() const noexcept { return xdg_; }
  std::string runtime_dir() const { return xdg_ + "/kavrix"; }
  const std::string& work_dir() const noexcept { return work_; }
  // A further working directory for a child process (made on first use).
  std::string make_dir(const std::string& name);

  // This process's log.
  std::string log_path() const { return work_ + "/KavrixIO.log"; }
  std::vector<std::string> log_lines() const { return log_lines_of(log_path()); }
  // Waits until the log holds `line` at least `times` times.
  bool wait_for_log_line(const std::string& line, int times = 1,
                         std::chrono::milliseconds deadline = kDefaultDeadline) const;

 private:
  std::string temp_;
  std::string xdg_;
  std::string work_;
  std::string oldCwd_;
  std::unique_ptr<kavrix::sim::Simulator> sim_;
  void* library_ = nullptr;
  KavrixApi api_;
  std::vector<std::string> missing_;
};

}  // namespace kavrix::test
