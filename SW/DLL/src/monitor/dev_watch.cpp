#include "monitor/dev_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "monitor/device_entries.hpp"

namespace kavrix::lib {

namespace {

constexpr uint32_t kDevMask = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF |
                              IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr uint32_t kRootMask = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr const char* kDevName = "dev";

}  // namespace

bool DevWatch::start(const std::string& runtimeDir) {
  devDir_ = runtimeDir + "/" + kDevName;
  inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (inotify_) rootWatch_ = ::inotify_add_watch(inotify_.get(), runtimeDir.c_str(), kRootMask);
  if (rootWatch_ < 0) inotify_.reset();
  // Watch first, list second: an entry made in between is both listed and
  // reported, and the known set drops the second sighting.
  follow_dev_dir(nullptr);
  return static_cast<bool>(inotify_);
}

void DevWatch::arrive(const std::string& name, std::vector<DeviceEvent>& out) {
  if (known_.insert(name).second) out.push_back({DeviceEvent::Kind::Arrival, name});
}

void DevWatch::leave(const std::string& name, std::vector<DeviceEvent>& out) {
  if (known_.erase(name) != 0) out.push_back({DeviceEvent::Kind::Removal, name});
}

// (Re)attaches the watch to whatever dev/ is now and reconciles the known
// entries with its listing. `out` is null for the first listing, which
// reports nothing.
void DevWatch::follow_dev_dir(std::vector<DeviceEvent>* out) {
  if (inotify_) {
    const int wd = ::inotify_add_watch(inotify_.get(), devDir_.c_str(), kDevMask);
    if (wd != devWatch_ && devWatch_ >= 0) ::inotify_rm_watch(inotify_.get(), devWatch_);
    devWatch_ = wd;
  }
  auto listing = list_device_entries(devDir_);
  if (!listing) return;  // unreadable for now: keep what we know
  if (out == nullptr) {
    known_.insert(listing->begin(), listing->end());
    initial_ = std::move(listing);
    return;
  }
  const std::set<std::string> now(listing->begin(), listing->end());
  std::vector<std::string> gone;
  for (const std::string& name : known_) {
    if (!now.contains(name)) gone.push_back(name);
  }
  for (const std::string& name : gone) leave(name, *out);
  for (const std::string& name : *listing) arrive(name, *out);
}

void DevWatch::read_events(std::vector<DeviceEvent>& out) {
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bool resync = false;
    for (const char* p = buffer; p < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      p += sizeof(inotify_event) + event->len;
      const char* name = event->len > 0 ? event->name : "";
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        resync = true;  // events were lost: compare with what is there
      } else if (event->wd == rootWatch_) {
        if (std::strcmp(name, kDevName) == 0) resync = true;  // dev/ came or went
      } else if (event->wd == devWatch_ && devWatch_ >= 0) {
        if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
          resync = true;
        } else if (event->len > 0 && !is_hidden_entry(name)) {
          if (resync) continue;  // a listing follows and covers it
          if ((event->mask & (IN_CREATE | IN_MOVED_TO)) != 0) arrive(name, out);
          if ((event->mask & (IN_DELETE | IN_MOVED_FROM)) != 0) leave(name, out);
        }
      }
    }
    if (resync) follow_dev_dir(&out);
  }
}

}  // namespace kavrix::lib
