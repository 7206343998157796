// Learns of arrivals and removals of USB device interfaces by watching dev/
// with inotify. Entries arrive by rename, so renames count as arrivals and
// removals as well as creations and deletions. The runtime directory itself
// is watched too, so that a dev/ that vanishes (the driver went away) and
// comes back is followed: each change of dev/ as a whole is turned into
// removals and arrivals by comparing what is present with what was known.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <kavrix/unique_fd.hpp>

namespace kavrix::lib {

struct DeviceEvent {
  enum class Kind { Arrival, Removal };
  Kind kind;
  std::string path;  // the entry's name: the interface path as the driver wrote it
};

class DevWatch {
 public:
  // Starts watching `runtimeDir` and its dev/. False when inotify cannot be
  // used; `present()` is still filled from a plain listing then.
  bool start(const std::string& runtimeDir);

  // The interfaces present when watching began, in byte order of their
  // names (list_device_entries);
  // nullopt when dev/ could not be read.
  const std::optional<std::vector<std::string>>& present() const noexcept { return initial_; }

  // The inotify descriptor to wait on (-1 without inotify).
  int fd() const noexcept { return inotify_.get(); }

  // Reads what inotify has queued and appends the resulting events, in
  // order. Call when fd() is readable.
  void read_events(std::vector<DeviceEvent>& out);

  // Closes the inotify descriptor (see MonitorThread::abandon).
  void abandon() noexcept { inotify_.reset(); }

 private:
  void follow_dev_dir(std::vector<DeviceEvent>* out);
  void arrive(const std::string& name, std::vector<DeviceEvent>& out);
  void leave(const std::string& name, std::vector<DeviceEvent>& out);

  std::string devDir_;
  UniqueFd inotify_;
  int rootWatch_ = -1;
  int devWatch_ = -1;
  std::set<std::string> known_;  // entries believed present
  std::optional<std::vector<std::string>> initial_;
};

}  // namespace kavrix::lib
