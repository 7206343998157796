// A second process using libKavrixIO.so, for the tests that need more than
// one: it loads the library with dlopen (on "load") in its own working
// directory and runs commands read line by line from standard input.
// Replies are lines "= <text>"; hot-plug callbacks print
// "event <index> <event>" lines as they happen.
//
// Commands: load, ready, notify, open, openby SERIAL, close INDEX,
// closeby SERIAL, state INDEX, adcread INDEX, table, worker-start,
// worker-progress, worker-stop, mark NAME, fd-diff NAME, threads, hold,
// release, fork-exit, seize-table-lock, unload, quit.
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kavrix_api.hpp"
#include "probe_io.hpp"
#include "process_snapshot.hpp"
#include "table_lock.hpp"
#include "wait_until.hpp"

namespace {

using kavrix::test::KavrixApi;

using namespace kavrix::test::probe;

// Opens, commands and closes whatever board it can get, over and over,
// while boards come and go under it.
class Worker {
 public:
  explicit Worker(const KavrixApi& api) : api_(api) {}
  ~Worker() { stop(); }

  void start() {
    running_ = true;
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  std::string summary() const {
    return std::to_string(opens_) + " " + std::to_string(commandsOk_) + " " + std::to_string(commandsFailed_);
  }
  uint64_t operations() const { return opens_ + commandsOk_ + commandsFailed_; }

 private:
  void run() {
    const char* serials[] = {"KXST0001", "KXST0002", "KXST0003"};
    for (unsigned round = 0; running_; ++round) {
      const bool byNumber = round % 2 == 1;
      const char* serial = serials[round % 3];
      const uint8_t index = byNumber ? api_.Kavrix_OpenDeviceByNumber(serial) : api_.Kavrix_OpenDevice();
      if (index == KAVRIX_NO_DEVICE) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        continue;
      }
      ++opens_;
      uint16_t codes[8];
      ADCConfig config{};
      uint32_t level = 0;
      char version[64];
      uint8_t pin = 0;
      count(api_.Kavrix_ADCRead(index, codes));
      count(api_.Kavrix_ADCGetConfig(index, &config));
      count(api_.Kavrix_ADCSetConfig(index, &config));
      count(api_.Kavrix_GetFIFOLeft(index, &level));
      count(api_.Kavrix_GetVersion(index, 1, version));
      count(api_.Kavrix_DFUPinGet(index, &pin));
      if (byNumber) {
        api_.Kavrix_CloseDeviceByNumber(serial);
        api_.Kavrix_CloseDevice(index);  // the board may have left meanwhile: release it anyway
      } else {
        api_.Kavrix_CloseDevice(index);
      }
    }
  }
  void count(uint8_t result) { (result == 1 ? commandsOk_ : commandsFailed_)++; }

  const KavrixApi& api_;
  std::atomic<bool> running_{false};
  std::thread thread_;
  std::atomic<uint64_t> opens_{0}, commandsOk_{0}, commandsFailed_{0};
};

std::string table_text(const KavrixApi& api) {
  std::string text;
  for (uint8_t i = 0; i < 10; ++i) {
    char serial[10] = {};
    const int state = api.Kavrix_GetSerialNo(i, serial);
    text += (i > 0 ? " " : "") + std::to_string(state) + ":" + std::string(serial, ::strnlen(serial, 8));
  }
  return text;
}

// Forks a copy of this process that ends at once with exit(0), so that the
// library's unload and every exit handler run in the copy. Its wait status,
// or -1 when it did not end within 20 s (then it is killed).
int fork_and_exit() {
  const pid_t child = ::fork();
  if (child < 0) return -2;
  if (child == 0) std::exit(0);
  int status = 0;
  if (kavrix::test::wait_until([&] { return ::waitpid(child, &status, WNOHANG) == child; })) return status;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return -1;
}

uint8_t index_of(const std::string& text) { return static_cast<uint8_t>(std::stoi(text)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <libKavrixIO.so>\n", argv[0]);
    return 2;
  }
  void* library = nullptr;
  KavrixApi api;
  std::unique_ptr<Worker> worker;
  std::map<std::string, std::map<int, kavrix::test::OpenDescriptor>> marks;
  // Commands that work without the library loaded.
  const std::set<std::string> standalone = {"load", "mark", "fd-diff", "threads", "hold", "release",
                                            "fork-exit", "seize-table-lock", "unload", "quit"};

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command, argument;
    words >> command >> argument;
    if (library == nullptr && !standalone.contains(command)) {
      print_line("? not loaded: " + line);
    } else if (command == "load") {
      library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
      std::vector<std::string> missing;
      if (library != nullptr) api = kavrix::test::resolve_exports(library, missing);
      reply(library != nullptr && missing.empty() ? 0 : -1);
    } else if (command == "ready") {
      // The library's own wait: its monitor has registered and run the
      // first enumeration, so boards plugged from now on are heard.
      char serial[10] = {};
      api.Kavrix_GetSerialNo(0, serial);
      reply(0);
    } else if (command == "notify") {
      reply(api.Kavrix_SetUSBNotify(1, on_usb_event));
    } else if (command == "open") {
      reply(api.Kavrix_OpenDevice());
    } else if (command == "openby") {
      reply(api.Kavrix_OpenDeviceByNumber(argument.c_str()));
    } else if (command == "close") {
      reply(api.Kavrix_CloseDevice(index_of(argument)));
    } else if (command == "closeby") {
      reply(api.Kavrix_CloseDeviceByNumber(argument.c_str()));
    } else if (command == "state") {
      char serial[10] = {};
      reply(api.Kavrix_GetSerialNo(index_of(argument), serial));
    } else if (command == "adcread") {
      uint16_t codes[8];
      reply(api.Kavrix_ADCRead(index_of(argument), codes));
    } else if (command == "table") {
      reply(table_text(api));
    } else if (command == "worker-start") {
      worker = std::make_unique<Worker>(api);
      worker->start();
      reply(0);
    } else if (command == "worker-progress") {
      reply(worker ? std::to_string(worker->operations()) : "0");
    } else if (command == "worker-stop") {
      if (worker) worker->stop();
      reply(worker ? worker->summary() : "0 0 0");
      worker.reset();
    } else if (command == "mark") {
      marks[argument] = kavrix::test::open_descriptors();
      reply(0);
    } else if (command == "fd-diff") {
      reply(kavrix::test::descriptor_difference(marks[argument], kavrix::test::open_descriptors()));
    } else if (command == "threads") {
      reply(static_cast<long>(kavrix::test::thread_count()));
    } else if (command == "hold" || command == "release") {
      set_hold(command == "hold");
      reply(0);
    } else if (command == "fork-exit") {
      reply(fork_and_exit());
    } else if (command == "seize-table-lock") {
      reply(kavrix::test::seize_table_lock());
    } else if (command == "unload") {
      set_hold(false);
      worker.reset();
      if (library != nullptr) ::dlclose(library);
      library = nullptr;
      api = KavrixApi{};
      reply(0);
    } else if (command == "quit") {
      break;
    } else {
      print_line("? " + line);
    }
  }
  set_hold(false);
  worker.reset();
  if (library != nullptr) ::dlclose(library);
  return 0;
}
