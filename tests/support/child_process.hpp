// A real child process (posix_spawn, so it is safe in a test process that
// runs threads) with its standard input and output on pipes, for tests that
// need a second process using the library.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kavrix::test {

class ChildProcess {
 public:
  // Starts `program` with `args` in working directory `cwd`, with this
  // process's environment. Throws std::runtime_error when it cannot.
  ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::string& cwd);
  ~ChildProcess();  // kills the child if it still runs, and reaps it
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }

  // Writes one line (a line feed is added).
  bool send(const std::string& line);

  // The next line the child printed, without its line feed; nullopt at the
  // deadline or when the child closed its output.
  std::optional<std::string> read_line(std::chrono::milliseconds deadline = std::chrono::seconds(20));

  // Sends `line` and returns the child's next line.
  std::optional<std::string> ask(const std::string& line,
                                 std::chrono::milliseconds deadline = std::chrono::seconds(20));

  void kill(int signal) noexcept;

  // Waits for the child to end; its wait status, or nullopt at the deadline.
  std::optional<int> wait(std::chrono::milliseconds deadline = std::chrono::seconds(20));

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string pending_;
  bool reaped_ = false;
};

}  // namespace kavrix::test
