/*
 * Builds the Windows-style path that names a board and keeps an empty file of that name in dev/
 * while the board is plugged. The path is the file name itself, so a serial has to pass
 * check_serial() before it is used in one. Construction clears old files out of the folder; add()
 * and remove() then follow the boards.
 */
#include "device_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "kavrix/driver_protocol.hpp"

namespace kavrix::sim {

namespace {
std::system_error sys_error(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}
}  // namespace

std::string interface_path(uint16_t vid, uint16_t pid, const std::string& serial, bool lowerCase) {
  char ids[32];
  std::snprintf(ids, sizeof ids, lowerCase ? "vid_%04x&pid_%04x" : "VID_%04X&PID_%04X", vid, pid);
  return std::string("\\\\?\\usb#") + ids + "#" + serial + "#" + std::string(proto::kUsbDeviceClassGuid);
}

std::string check_serial(const std::string& serial) {
  if (serial.empty()) return "empty serial";
  // A slash would split the file name into folders.
  for (unsigned char ch : serial)
    if (ch <= 0x20 || ch >= 0x7F || ch == '/')
      return "serial '" + serial + "' has a character other than printable ASCII without '/' and blanks";
  // The ids are printed as four digits whatever their value, so zeros give the true length. Going
  // by the header's example, everything but the serial takes 65 bytes, which leaves 190 of the
  // 255.
  const std::size_t len = interface_path(0, 0, serial, false).size();
  if (len > kMaxEntryName)
    return "serial of " + std::to_string(serial.size()) + " bytes makes a device path of " + std::to_string(len) +
           " bytes, longer than the file-name limit of " + std::to_string(kMaxEntryName);
  return {};
}

DeviceDir::DeviceDir(std::string dir) : dir_(std::move(dir)) {
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) throw sys_error("cannot create " + dir_);
  struct stat st {};
  if (::lstat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw sys_error(dir_ + " is not a directory");
  // Entries left by a simulator that was killed name devices nobody serves.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir_.c_str()), ::closedir);
  if (!d) throw sys_error("cannot read " + dir_);
  while (const dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    ::unlinkat(::dirfd(d.get()), name.c_str(), 0);
  }
}

void DeviceDir::add(const std::string& name) {
  const std::string temp = dir_ + "/.new-" + std::to_string(::getpid()) + "-" + std::to_string(++tempCounter_);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw sys_error("cannot create " + temp);
  ::close(fd);
  if (::rename(temp.c_str(), (dir_ + "/" + name).c_str()) != 0) {
    // Built before unlink(), which could overwrite the errno it reads.
    auto err = sys_error("cannot make the device entry " + name);
    ::unlink(temp.c_str());
    throw err;
  }
}

// A missing entry is ignored, so removing a name twice does no harm.
void DeviceDir::remove(const std::string& name) noexcept { ::unlink((dir_ + "/" + name).c_str()); }

}  // namespace kavrix::sim
