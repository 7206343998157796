/*
 * Runs a program with its standard input and output connected to two pipes and talks to it line by
 * line. The constructor spawns the child and keeps one end of each pipe; text goes out through
 * send, and replies come back through read_line, which keeps bytes beyond the first line in a
 * buffer for the next call. One flag records that waitpid has collected the child. Signalling and
 * waiting check it first, because the system may reuse the pid from then on.
 */
#include "child_process.hpp"

#include "wait_until.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace kavrix::test {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& cwd) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not inherit close-on-exec, so they survive the exec while the
  // original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  std::vector<std::string> argvText{program};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argvText, so it must stay unchanged until posix_spawn returns.
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent gives up the child's ends. If it kept out[1] open, read_line would not see end of
  // file after the child ended.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  toChild_ = in[1];
  fromChild_ = out[0];
  // posix_spawn returns the error number itself. The destructor does not run when a constructor
  // throws, so the remaining ends are closed here.
  if (rc != 0) {
    ::close(toChild_);
    ::close(fromChild_);
    throw std::runtime_error(std::string("posix_spawn ") + program + ": " + std::strerror(rc));
  }
}

ChildProcess::~ChildProcess() {
  if (!reaped_) {
    kill(SIGKILL);
    wait(std::chrono::seconds(60));
  }
  ::close(toChild_);
  ::close(fromChild_);
}

bool ChildProcess::send(const std::string& line) {
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(toChild_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // The buffer is searched before the clock is checked, so a line already received is returned
    // even with a zero deadline. With "a\nb" pending, the call returns "a" and leaves "b".
    const size_t lf = pending_.find('\n');
    if (lf != std::string::npos) {
      std::string line = pending_.substr(0, lf);
      pending_.erase(0, lf + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{fromChild_, POLLIN, 0};
    const int n = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t got = ::read(fromChild_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<size_t>(got));
  }
}

std::optional<std::string> ChildProcess::ask(const std::string& line, std::chrono::milliseconds deadline) {
  if (!send(line)) return std::nullopt;
  return read_line(deadline);
}

void ChildProcess::kill(int signal) noexcept {
  // The pid_ > 0 test matters because kill(-1, ...) would signal every process the user may
  // signal.
  if (!reaped_ && pid_ > 0) ::kill(pid_, signal);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds deadline) {
  if (reaped_) return std::nullopt;
  int status = 0;
  bool gone = false;  // waitpid failed for good: no child to wait for
  wait_until(
      [&] {
        // WNOHANG makes waitpid return 0 while the child runs, which keeps the polling going.
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        reaped_ = r == pid_;
        gone = r < 0 && errno != EINTR;
        return reaped_ || gone;
      },
      deadline);
  if (!reaped_) return std::nullopt;
  return status;
}

}  // namespace kavrix::test
