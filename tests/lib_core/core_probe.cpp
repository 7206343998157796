// A second process for the two-process tests: loads libKavrixIO.so with
// dlopen in its own working directory and runs commands read line by line
// from standard input. Replies are lines starting with "= "; hot-plug
// callbacks print "event <index> <event>" lines as they happen.
#include <dlfcn.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>

#include "KavrixIO.h"
#include "probe_io.hpp"
#include "table_lock.hpp"

namespace {

using namespace kavrix::test::probe;

// Forks a copy of this process that ends at once with exit(0), so that the
// library's unload and every exit handler run in the copy. Its wait status,
// or -1 when it did not end within 20 s (then it is killed).
int fork_and_exit() {
  const pid_t child = ::fork();
  if (child < 0) return -2;
  if (child == 0) std::exit(0);
  for (int waited = 0; waited < 2000; ++waited) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return -1;
}

template <class F>
F resolve(void* library, const char* name) {
  return reinterpret_cast<F>(::dlsym(library, name));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <libKavrixIO.so>\n", argv[0]);
    return 2;
  }
  void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", ::dlerror());
    return 1;
  }
  auto openDevice = resolve<decltype(&Kavrix_OpenDevice)>(library, "Kavrix_OpenDevice");
  auto openByNumber = resolve<decltype(&Kavrix_OpenDeviceByNumber)>(library, "Kavrix_OpenDeviceByNumber");
  auto closeDevice = resolve<decltype(&Kavrix_CloseDevice)>(library, "Kavrix_CloseDevice");
  auto closeByNumber = resolve<decltype(&Kavrix_CloseDeviceByNumber)>(library, "Kavrix_CloseDeviceByNumber");
  auto getSerialNo = resolve<decltype(&Kavrix_GetSerialNo)>(library, "Kavrix_GetSerialNo");
  auto setUsbNotify = resolve<decltype(&Kavrix_SetUSBNotify)>(library, "Kavrix_SetUSBNotify");
  auto adcRead = resolve<decltype(&Kavrix_ADCRead)>(library, "Kavrix_ADCRead");

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command, argument;
    words >> command >> argument;
    if (command == "ready") {
      // The library's own wait: its monitor has registered and run the
      // first enumeration, so boards plugged from now on are heard.
      char serial[10] = {};
      getSerialNo(0, serial);
      reply(0);
    } else if (command == "open") {
      reply(openDevice());
    } else if (command == "openby") {
      reply(openByNumber(argument.c_str()));
    } else if (command == "close") {
      reply(closeDevice(static_cast<uint8_t>(std::stoi(argument))));
    } else if (command == "closeby") {
      reply(closeByNumber(argument.c_str()));
    } else if (command == "state") {
      char serial[10] = {};
      reply(getSerialNo != nullptr ? getSerialNo(static_cast<uint8_t>(std::stoi(argument)), serial) : -1);
    } else if (command == "notify") {
      reply(setUsbNotify(1, on_usb_event));
    } else if (command == "hold" || command == "release") {
      set_hold(command == "hold");
      reply(0);
    } else if (command == "adcread") {
      uint16_t codes[8];
      reply(adcRead(static_cast<uint8_t>(std::stoi(argument)), codes));
    } else if (command == "fork-exit") {
      reply(fork_and_exit());
    } else if (command == "seize-table-lock") {
      reply(kavrix::test::seize_table_lock());
    } else if (command == "unload") {
      ::dlclose(library);
      library = nullptr;
      reply(0);
    } else if (command == "quit") {
      break;
    } else {
      print_line("? " + line);
    }
  }
  set_hold(false);
  if (library != nullptr) ::dlclose(library);
  return 0;
}
