// The dev/ folder of the runtime directory: one entry per present USB device
// interface, named by its interface path. Entries appear whole: each is made
// under a hidden temporary name and renamed.
#pragma once

#include <cstdint>
#include <string>

namespace kavrix::sim {

// Longest file name the entries may have.
inline constexpr std::size_t kMaxEntryName = 255;

// The interface path of a USB device, Windows style, e.g.
// \\?\usb#VID_0483&PID_8001#KX3A0017#{a5dcbf10-6530-11d2-901f-00c04fb951ed}
// (lowerCase: "vid_0483&pid_8001").
std::string interface_path(uint16_t vid, uint16_t pid, const std::string& serial, bool lowerCase);

// Empty when the serial can name a device, else why not.
std::string check_serial(const std::string& serial);

class DeviceDir {
 public:
  // Creates dir (0700) when missing and removes stale entries.
  explicit DeviceDir(std::string dir);
  void add(const std::string& name);     // throws std::system_error
  void remove(const std::string& name) noexcept;
  const std::string& dir() const noexcept { return dir_; }

 private:
  std::string dir_;
  unsigned long tempCounter_ = 0;
};

}  // namespace kavrix::sim
