// Runs the kavrix command against a kavrix-simd of the test's own, in a
// fresh runtime and working directory per test.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kavrix::test {

struct Result {
  int status = -1;  // exit status; -1 after a signal
  std::string out, err;
};

// A child process whose output goes to files in the test's directory.
class Child {
 public:
  // `out`: a file that exists to open as standard output (else one of its own).
  Child(const std::vector<std::string>& argv, const std::string& dir, const std::string& name,
        const std::string& out = {});
  ~Child();  // SIGKILLs and reaps a child still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  void signal(int sig);
  // The exit status (-1 after a signal), or -2 when it still runs at the deadline.
  int wait(std::chrono::milliseconds deadline = std::chrono::seconds(60));
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string outPath_, errPath_;
};

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the simulator with these boards and waits until they are in dev/.
  void start_sim(const std::vector<std::string>& serials, std::size_t fifoBytes = 0);
  void stop_sim();
  // kavrix-sim with these arguments; fails the test unless it exits 0.
  std::string sim(const std::vector<std::string>& args);
  // A counter on AN1 of `serial`.
  void counter(const std::string& serial) { sim({"signal", serial, "1", "counter"}); }
  uint64_t sim_stat(const std::string& serial, const std::string& key);

  Result kavrix(const std::vector<std::string>& args);
  std::unique_ptr<Child> kavrix_background(const std::vector<std::string>& args, const std::string& out = {});

  std::string path(const std::string& name) const { return work_ + "/" + name; }
  const std::string& work() const { return work_; }

 private:
  std::string base_, work_;
  std::unique_ptr<Child> simd_;
  int runs_ = 0;
};

// Polls `cond` until true or the deadline.
template <class F>
bool eventually(F cond, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    ::usleep(10000);
  }
  return true;
}

std::string slurp(const std::string& path);

// The files mapped into process `pid` (/proc/PID/maps, file names only, one
// a line): what it has loaded.
std::string mapped_files(pid_t pid);

}  // namespace kavrix::test
