#include "monitor/monitor_thread.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <vector>

#include "base/process_state.hpp"
#include "base/write_log.hpp"
#include "monitor/dev_watch.hpp"
#include "monitor/hotplug_handler.hpp"
#include "table/device_path.hpp"
#include "table/enumeration.hpp"

namespace kavrix::lib {

namespace {

// Every signal but those the kernel raises on a fault of the thread itself.
sigset_t asynchronous_signals() noexcept {
  sigset_t set;
  ::sigfillset(&set);
  for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) ::sigdelset(&set, sig);
  return set;
}

// The events a monitor that did not run for a while has missed: boards in
// dev/ that the table does not hold arrive, boards it holds that left dev/
// leave.
std::vector<DeviceEvent> missed_events(const std::vector<std::string>& listing, const ReportedBoards& reported) {
  std::vector<DeviceEvent> events;
  std::set<std::string> present;
  for (const std::string& entry : listing) {
    std::string path = upper_case(entry);
    if (!reported.contains(path) && is_board_path(path)) events.push_back({DeviceEvent::Kind::Arrival, entry});
    present.insert(std::move(path));
  }
  for (const auto& [path, index] : reported) {
    if (!present.contains(path)) events.push_back({DeviceEvent::Kind::Removal, path});
  }
  return events;
}

}  // namespace

void MonitorThread::start(std::string runtimeDir, bool catchUp) noexcept {
  std::lock_guard lock(mutex_);
  if (running_) return;
  runtimeDir_ = std::move(runtimeDir);
  catchUp_ = catchUp;
  stopping_ = false;
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // The new thread inherits the creator's mask: block, create, restore.
  const sigset_t blocked = asynchronous_signals();
  sigset_t old;
  ::pthread_sigmask(SIG_SETMASK, &blocked, &old);
  running_ = ::pthread_create(&thread_, nullptr, &MonitorThread::thread_main, this) == 0;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ready_ = !running_;
}

void* MonitorThread::thread_main(void* self) noexcept {
  auto* monitor = static_cast<MonitorThread*>(self);
  set_monitor_thread(true);
  try {
    monitor->run();
  } catch (...) {
    // Out of memory on the monitor thread: monitoring ends, the process
    // goes on.
  }
  monitor->mark_ready();
  return nullptr;
}

void MonitorThread::mark_ready() noexcept {
  {
    std::lock_guard lock(mutex_);
    ready_ = true;
  }
  readyChanged_.notify_all();
}

bool MonitorThread::wait_ready(std::chrono::milliseconds limit) noexcept {
  std::unique_lock lock(mutex_);
  return readyChanged_.wait_for(lock, limit, [this] { return ready_; });
}

void MonitorThread::stop() noexcept {
  pthread_t thread;
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    running_ = false;
    thread = thread_;
  }
  stopping_ = true;
  if (wake_) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }
  if (::pthread_equal(thread, ::pthread_self())) {
    ::pthread_detach(thread);  // exit() from its own callback: it cannot wait for itself
  } else {
    ::pthread_join(thread, nullptr);
  }
  wake_.reset();
}

void MonitorThread::abandon() noexcept {
  // The thread was not copied; what it owned here are copies of the
  // parent's descriptors.
  running_ = false;
  wake_.reset();
  watch_.abandon();
}

void MonitorThread::after_fork_child() noexcept {
  abandon();
  ready_ = true;
  mutex_.unlock();
}

// The trace keeps the names of the Windows message window it stands for
// (InitMsgWindow, WM_CREATE, RegisterUSBMonitor, WM_DEVICECHANGE): log
// readers know the start-up by them.
void MonitorThread::run() {
  WriteLog("%s++\n", "InitMsgWindow");
  if (!wake_) {
    // Without the wake-up descriptor the thread could not be stopped at
    // unload, so it does not start monitoring at all.
    WriteLog("%s\n", "InitMsgWindow fail");
    return;
  }
  WriteLog("%s\n", "WM_CREATE");
  WriteLog("%s++\n", "RegisterUSBMonitor");
  bool watching = false;
  if (!runtimeDir_.empty()) watching = watch_.start(runtimeDir_);
  WriteLog("%s\n", watching ? "RegisterUSBMonitor success" : "RegisterUSBMonitor fail");
  USB2InterfaceEnumerateDevices(runtimeDir_.empty() ? std::nullopt : watch_.present());
  WriteLog("%s--\n", "RegisterUSBMonitor");
  WriteLog("%s--\n", "InitMsgWindow");

  reported_ = boards_in_table();
  events_.clear();
  if (catchUp_ && watching && watch_.present()) events_ = missed_events(*watch_.present(), reported_);
  for (const DeviceEvent& event : events_) {
    WriteLog("%s\n", "WM_DEVICECHANGE");
    MonitoUSB(event, reported_, handles_);
  }
  mark_ready();

  wait_for_activity(watching ? watch_.fd() : -1);
  if (!watching) return;
  while (!stopping_) {
    events_.clear();
    watch_.read_events(events_);
    for (const DeviceEvent& event : events_) {
      if (stopping_) return;
      WriteLog("%s\n", "WM_DEVICECHANGE");
      MonitoUSB(event, reported_, handles_);
    }
    wait_for_activity(watch_.fd());
  }
}

// Sleeps until the watch has something or the thread is told to stop.
void MonitorThread::wait_for_activity(int inotifyFd) {
  pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {inotifyFd, POLLIN, 0}};
  while (!stopping_) {
    const int n = ::poll(fds, inotifyFd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno != EINTR) return;
    if (n > 0 && (fds[0].revents != 0 || fds[1].revents != 0)) return;
  }
}

}  // namespace kavrix::lib
