/*
 * Starts a simulator process in its own temporary directory and passes it JSON control requests
 * over a socket there. The constructor changes this process's environment before spawning, so the
 * child and later code here see the same runtime directory. It then repeats a list request until
 * one succeeds, and the destructor stops the child before deleting the directory.
 */
#include "sim_daemon.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "control_client.hpp"

extern char** environ;

namespace kavrix::bench {

SimDaemon::SimDaemon(const std::vector<std::string>& args) {
  char tmpl[] = "/tmp/kavrix-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  base_ = tmpl;
  runtimeDir_ = base_ + "/kavrix";
  ::setenv("XDG_RUNTIME_DIR", base_.c_str(), 1);

  // KAVRIX_BENCH_SIMD: another build's daemon, to compare two builds in one run.
  const char* simd = std::getenv("KAVRIX_BENCH_SIMD");
  std::vector<std::string> argv{simd != nullptr && *simd != '\0' ? simd : KAVRIX_SIMD_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  // These pointers refer into argv's strings, so argv must not change until the spawn returns.
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 01, 0);  // O_WRONLY
  const int rc = posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    try {
      control({{"cmd", "list"}});
      return;
    } catch (const std::exception&) {
      // WNOHANG makes this a poll: a child that has already exited is reaped here and ends the
      // wait early, instead of using up the ten seconds.
      if (std::chrono::steady_clock::now() > end || ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("kavrix-simd did not come up");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

SimDaemon::~SimDaemon() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // The error_code overload reports failure without throwing a filesystem_error out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(base_, ec);
}

nlohmann::json SimDaemon::control(const nlohmann::json& request) const {
  auto reply = sim::control_request(runtimeDir_ + "/sim.sock", request);
  // A reply without "ok" counts as a refusal.
  if (!reply.value("ok", false)) throw std::runtime_error(reply.value("error", std::string("refused")));
  return reply;
}

}  // namespace kavrix::bench
