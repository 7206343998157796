// kavrix-simd: serves simulated boards in the runtime directory until
// SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "kavrix/runtime_dir.hpp"
#include "kavrix/sim/simulator.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Simulated boards and their driver, served in the runtime directory"};
  std::vector<std::string> boards;
  bool noBoards = false;
  std::size_t fifoBytes = kavrix::sim::kDefaultFifoBytes;
  app.add_option("--board", boards, "plug a board with this serial (repeatable)");
  app.add_flag("--no-boards", noBoards, "start with no board plugged");
  app.add_option("--fifo-bytes", fifoBytes, "capacity of each board's sample FIFO in bytes")
      ->check(CLI::Range(std::size_t{16}, std::size_t{1} << 30));
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "kavrix-simd: %s\n", e.what());
    return 2;
  }
  if (noBoards && !boards.empty()) {
    std::fprintf(stderr, "kavrix-simd: --no-boards and --board exclude each other\n");
    return 2;
  }
  if (!noBoards && boards.empty()) boards.push_back("KX3A0017");

  // Every thread inherits the mask, so the signals reach sigwait() only.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  try {
    std::vector<kavrix::sim::BoardIdentity> identities;
    for (const auto& serial : boards) identities.push_back({.serial = serial});
    // The boards are in dev/ before the control socket serves: a client that
    // finds the daemon finds its boards.
    kavrix::sim::Simulator sim(kavrix::proto::runtime_dir(), fifoBytes, identities);
    const auto devices = sim.list();
    for (const auto& serial : boards) {
      for (const auto& d : devices)
        if (d.serial == serial) std::printf("kavrix-simd: plugged %s\n", d.path.c_str());
    }
    std::printf("kavrix-simd: serving %s\n", sim.runtimeDir().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    std::printf("kavrix-simd: stopping on signal %d\n", sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kavrix-simd: %s\n", e.what());
    return 1;
  }
  return 0;
}
