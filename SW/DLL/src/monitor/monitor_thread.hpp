// The process's monitor thread: sets up the watch of dev/, runs the first
// enumeration, then handles arrivals and removals one at a time until the
// library unloads. A wake-up descriptor lets the unload stop it at once.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "monitor/dev_watch.hpp"
#include "table/unique_fd.hpp"

namespace kavrix::lib {

class MonitorThread {
 public:
  MonitorThread() noexcept = default;
  ~MonitorThread() { stop(); }
  MonitorThread(const MonitorThread&) = delete;
  MonitorThread& operator=(const MonitorThread&) = delete;

  // Starts the thread without waiting for it. `runtimeDir` is empty when the
  // runtime directory was refused: nothing is watched then. A thread that
  // cannot be started is not reported.
  void start(std::string runtimeDir) noexcept;

  // Wakes the thread, waits until it has ended: afterwards no code of the
  // library runs on it.
  void stop() noexcept;

  // In a forked copy of the process, where the thread does not exist:
  // closes the copies of its descriptors and nothing else.
  void abandon() noexcept;

 private:
  void run();
  void wait_for_activity(int inotifyFd);

  std::string runtimeDir_;
  UniqueFd wake_;
  DevWatch watch_;  // used by the thread only
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace kavrix::lib
