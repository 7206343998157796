// The process's monitor thread: sets up the watch of dev/, runs the first
// enumeration, then handles arrivals and removals one at a time until the
// library unloads. A wake-up descriptor lets the unload stop it at once.
//
// The thread is created with every asynchronously delivered signal blocked,
// so a program's signals always reach the program's own threads.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "monitor/dev_watch.hpp"
#include "monitor/hotplug_handler.hpp"
#include <kavrix/unique_fd.hpp>

namespace kavrix::lib {

class HandleTable;

class MonitorThread {
 public:
  // `handles`: this process's connections, brought in line with the table
  // after each event. It must outlive the thread.
  explicit MonitorThread(HandleTable& handles) noexcept : handles_(handles) {}
  ~MonitorThread() { stop(); }
  MonitorThread(const MonitorThread&) = delete;
  MonitorThread& operator=(const MonitorThread&) = delete;

  // Starts the thread without waiting for it. `runtimeDir` is empty when the
  // runtime directory was refused: nothing is watched then. A thread that
  // cannot be started is not reported. `catchUp`: the table may have missed
  // events while no monitor of this process ran (a forked child); boards
  // that came or went meanwhile are handled as arrivals and removals.
  void start(std::string runtimeDir, bool catchUp = false) noexcept;

  // Waits at most `limit` until the thread has registered its watch and run
  // the first enumeration. True when it has, or never will (it failed or
  // was not started); false when the limit ran out.
  bool wait_ready(std::chrono::milliseconds limit) noexcept;

  // Wakes the thread, waits until it has ended: afterwards no code of the
  // library runs on it. Called on the thread itself (an exit() from the
  // callback), it only lets the thread go.
  void stop() noexcept;

  // Around fork(): the parent holds the monitor's lock across it, so the
  // child never inherits it held. In the child, where the thread does not
  // exist, its descriptors are closed; start() may run it anew.
  void prepare_fork() noexcept { mutex_.lock(); }
  void after_fork_parent() noexcept { mutex_.unlock(); }
  void after_fork_child() noexcept;
  // In a copy of the process that no fork handler saw: closes the copies of
  // the descriptors and nothing else.
  void abandon() noexcept;

 private:
  static void* thread_main(void* self) noexcept;
  void run();
  void mark_ready() noexcept;
  void wait_for_activity(int inotifyFd);

  HandleTable& handles_;
  std::string runtimeDir_;
  bool catchUp_ = false;
  UniqueFd wake_;
  // Used by the thread only. Members rather than the thread's locals: a
  // forked child has no copy of the thread, and what only its stack held
  // would read as leaked there.
  DevWatch watch_;
  ReportedBoards reported_;
  std::vector<DeviceEvent> events_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;  // guards the fields below
  std::condition_variable readyChanged_;
  bool ready_ = true;
  bool running_ = false;  // thread_ names a thread that must be joined
  pthread_t thread_{};
};

}  // namespace kavrix::lib
