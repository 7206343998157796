/*
 * Starts child programs with their output going to temporary files, so a child never blocks on a
 * full pipe that nobody reads. run() waits for the end, reads both files and removes them.
 * Background keeps the child and its files until it is destroyed, so output can be read while the
 * child runs.
 */
#include "process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "wait_until.hpp"

extern char** environ;

namespace kavrix::test {

namespace {

pid_t spawn(const std::vector<std::string>& argv, const std::string& outPath, const std::string& errPath) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // posix_spawn needs a null pointer after the last argument.
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The process id keeps test processes apart and the counter keeps calls apart.
std::string temp_name(const char* what) {
  static int counter = 0;
  return "./." + std::string(what) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

int decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

RunResult run(const std::vector<std::string>& argv) {
  const std::string out = temp_name("out"), err = temp_name("err");
  const pid_t pid = spawn(argv, out, err);
  int status = 0;
  // A wait interrupted by a signal returns -1 and is repeated.
  while (::waitpid(pid, &status, 0) < 0) {
  }
  // The files are read after the child has ended, when its output is complete.
  RunResult r{decode(status), slurp(out), slurp(err)};
  ::unlink(out.c_str());
  ::unlink(err.c_str());
  return r;
}

Background::Background(const std::vector<std::string>& argv)
    : outPath_(temp_name("bg-out")), errPath_(temp_name("bg-err")) {
  pid_ = spawn(argv, outPath_, errPath_);
}

Background::~Background() {
  // A reaped child's pid may already belong to another process, so it must not be signalled.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::unlink(outPath_.c_str());
  ::unlink(errPath_.c_str());
}

void Background::signal(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

int Background::wait(int timeoutMs) {
  const auto reap = [&] {
    // Once reaped, the stored status is reused and a later wait() returns the same code at once.
    reaped_ = reaped_ || ::waitpid(pid_, &status_, WNOHANG) == pid_;
    return reaped_;
  };
  if (!wait_until(reap, std::chrono::milliseconds(timeoutMs))) return -2;
  return decode(status_);
}

std::string Background::out() const { return slurp(outPath_); }
std::string Background::err() const { return slurp(errPath_); }

}  // namespace kavrix::test
