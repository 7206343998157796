// For probe processes, which tests drive line by line over standard input
// and output: reply lines "= <text>", "event <index> <event>" lines from
// the hot-plug callback, and a gate that can keep the callback waiting so
// that the probe falls behind other processes.
#pragma once

#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

namespace kavrix::test::probe {

inline std::mutex g_outputMutex;
inline std::mutex g_holdMutex;
inline std::condition_variable g_holdChanged;
inline bool g_hold = false;

// One whole line to standard output; lines of two threads never mix.
inline void print_line(const std::string& line) {
  const std::string text = line + "\n";
  std::lock_guard lock(g_outputMutex);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

inline void reply(const std::string& text) { print_line("= " + text); }
inline void reply(long value) { reply(std::to_string(value)); }

// While held, the callback waits after printing its event.
inline void set_hold(bool hold) {
  {
    std::lock_guard lock(g_holdMutex);
    g_hold = hold;
  }
  g_holdChanged.notify_all();
}

inline void on_usb_event(uint8_t index, uint32_t event) {
  print_line("event " + std::to_string(index) + " " + std::to_string(event));
  std::unique_lock lock(g_holdMutex);
  g_holdChanged.wait(lock, [] { return !g_hold; });
}

// Whether KavrixIO.log in the working directory has `line`.
inline bool log_has(const std::string& line) {
  std::ifstream in("KavrixIO.log", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.find(line + "\r\n") != std::string::npos;
}

}  // namespace kavrix::test::probe
