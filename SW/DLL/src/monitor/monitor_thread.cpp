#include "monitor/monitor_thread.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "frame/write_log.hpp"
#include "monitor/dev_watch.hpp"
#include "monitor/hotplug_handler.hpp"
#include "table/enumeration.hpp"

namespace kavrix::lib {

void MonitorThread::start(std::string runtimeDir) noexcept {
  runtimeDir_ = std::move(runtimeDir);
  stopping_ = false;
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  try {
    thread_ = std::thread([this] {
      try {
        run();
      } catch (...) {
        // Out of memory on the monitor thread: monitoring ends, the
        // process goes on.
      }
    });
  } catch (...) {
  }
}

void MonitorThread::stop() noexcept {
  if (!thread_.joinable()) return;
  stopping_ = true;
  if (wake_) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // unloaded from its own callback: cannot wait for itself
  } else {
    thread_.join();
  }
  wake_.reset();
}

void MonitorThread::abandon() noexcept {
  wake_.reset();
  watch_.abandon();
}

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

  wait_for_activity(watching ? watch_.fd() : -1);
  if (!watching) return;

  std::vector<DeviceEvent> events;
  ReportedBoards reported = boards_in_table();
  while (!stopping_) {
    events.clear();
    watch_.read_events(events);
    for (const DeviceEvent& event : events) {
      if (stopping_) return;
      WriteLog("%s\n", "WM_DEVICECHANGE");
      MonitoUSB(event, reported);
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
