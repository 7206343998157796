// A process with libKavrixIO.so loaded, for the stress tests: it loads the
// library with dlopen in its own working directory and runs commands read
// line by line from standard input. Replies are lines "= <text>"; hot-plug
// callbacks print "event <index> <event>" lines as they happen.
//
// Commands: load, ready, notify, table, worker-start, worker-progress,
// worker-stop, mark NAME, fd-diff NAME, threads, hold, release,
// seize-table-lock, unload, quit.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kavrix_api.hpp"
#include "probe_io.hpp"
#include "process_snapshot.hpp"
#include "table_lock.hpp"

namespace {

using kavrix::test::KavrixApi;

using namespace kavrix::test::probe;

// Opens, commands and closes whatever board it can get, over and over,
// while boards come and go under it.
class Worker {
 public:
  // Keeps a reference, not a copy, so the KavrixApi must outlive the worker. In main, api is
  // declared before worker and is reset only after the worker is gone.
  explicit Worker(const KavrixApi& api) : api_(api) {}
  // Destroying a std::thread that is still joinable ends the process, so the destructor joins
  // first.
  ~Worker() { stop(); }

  void start() {
    running_ = true;
    thread_ = std::thread([this] { run(); });
  }
  // Returns only after run() has finished its current round, so a board opened in that round has
  // been through its close call. Calling it again, or without start(), does nothing more.
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  // The storm test reads these three numbers back by position: opens, commands done, commands
  // failed. They form a final total only after stop().
  std::string summary() const {
    return std::to_string(opens_) + " " + std::to_string(commandsOk_) + " " + std::to_string(commandsFailed_);
  }
  uint64_t operations() const { return opens_ + commandsOk_ + commandsFailed_; }

 private:
  void run() {
    const char* serials[] = {"KXST0001", "KXST0002", "KXST0003"};
    for (unsigned round = 0; running_; ++round) {
      // Odd rounds open by serial number, even rounds take whatever board is offered. Rounds 1, 3
      // and 5 ask for KXST0002, KXST0001 and KXST0003, so all three get their turn.
      const bool byNumber = round % 2 == 1;
      const char* serial = serials[round % 3];
      const uint8_t index = byNumber ? api_.Kavrix_OpenDeviceByNumber(serial) : api_.Kavrix_OpenDevice();
      if (index == KAVRIX_NO_DEVICE) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        // The loop still advances round here, so the next try uses the other way of opening.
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
  // Atomic because worker-progress reads them from the main thread while run() is still counting.
  std::atomic<uint64_t> opens_{0}, commandsOk_{0}, commandsFailed_{0};
};

// Builds ten "state:serial" words separated by spaces, in slot order, as in "1:KXST0002 0:...".
// The buffer starts zeroed and at most 8 characters are taken, so a slot that yields no serial
// ends at its colon.
std::string table_text(const KavrixApi& api) {
  std::string text;
  for (uint8_t i = 0; i < 10; ++i) {
    char serial[10] = {};
    const int state = api.Kavrix_GetSerialNo(i, serial);
    text += (i > 0 ? " " : "") + std::to_string(state) + ":" + std::string(serial, ::strnlen(serial, 8));
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <libKavrixIO.so>\n", argv[0]);
    return 2;
  }
  void* library = nullptr;
  KavrixApi api;
  std::unique_ptr<Worker> worker;
  std::map<std::string, std::map<int, kavrix::stress::OpenDescriptor>> marks;

  std::string line;
  // End of input leaves the loop just as "quit" does, so the cleanup below runs either way.
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command, argument;
    words >> command >> argument;
    if (command == "load") {
      library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
      std::vector<std::string> missing;
      if (library != nullptr) api = kavrix::test::resolve_exports(library, missing);
      // A library that loads but lacks an export also answers -1, and its handle stays open until
      // unload or exit.
      reply(library != nullptr && missing.empty() ? "0" : "-1");
    } else if (command == "ready") {
      // The library's own wait for its monitor's first enumeration.
      char serial[10] = {};
      api.Kavrix_GetSerialNo(0, serial);
      reply("0");
    } else if (command == "notify") {
      reply(std::to_string(api.Kavrix_SetUSBNotify(1, on_usb_event)));
    } else if (command == "table") {
      reply(table_text(api));
    } else if (command == "worker-start") {
      worker = std::make_unique<Worker>(api);
      worker->start();
      reply("0");
    } else if (command == "worker-progress") {
      reply(worker ? std::to_string(worker->operations()) : "0");
    } else if (command == "worker-stop") {
      // Joins the thread before the summary is read, so no count changes after the reply.
      if (worker) worker->stop();
      reply(worker ? worker->summary() : "0 0 0");
      worker.reset();
    } else if (command == "mark") {
      marks[argument] = kavrix::stress::open_descriptors();
      reply("0");
    } else if (command == "fd-diff") {
      reply(kavrix::stress::descriptor_difference(marks[argument], kavrix::stress::open_descriptors()));
    } else if (command == "threads") {
      reply(std::to_string(kavrix::stress::thread_count()));
    } else if (command == "hold" || command == "release") {
      set_hold(command == "hold");
      reply("0");
    } else if (command == "seize-table-lock") {
      reply(std::to_string(kavrix::test::seize_table_lock()));
    } else if (command == "unload") {
      // A callback parked by "hold" is let go first, and the worker is joined next, because its
      // thread calls into the library through api. Only then may the library be closed.
      set_hold(false);
      worker.reset();
      if (library != nullptr) ::dlclose(library);
      // With the handle null, a second unload or the cleanup at exit doesn't close it again.
      library = nullptr;
      api = KavrixApi{};
      reply("0");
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
