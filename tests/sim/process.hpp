// Running the simulator's programs from tests. Children inherit the test's
// environment (XDG_RUNTIME_DIR points at the test's own directory).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kavrix::test {

struct RunResult {
  int exitCode = -1;  // -1: killed by a signal or not started
  std::string out;
  std::string err;
};

// Runs a program to its end and captures its output.
RunResult run(const std::vector<std::string>& argv);

// A program running in the background, its output going to files.
class Background {
 public:
  explicit Background(const std::vector<std::string>& argv);
  ~Background();  // SIGKILLs the child if still running
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig);
  // Waits up to timeoutMs for the child to end; its exit code, -1 after a
  // signal, -2 if it is still running.
  int wait(int timeoutMs = 10000);
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string outPath_, errPath_;
};

}  // namespace kavrix::test
