#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "kavrix/acq/error.hpp"
#include "kavrix/acq/sink.hpp"

namespace kavrix::acq {

void throw_write_error(const std::string& path, int err) {
  const std::string name = path == "-" ? "standard output" : path;
  std::string hint = err == ENOSPC ? " (the disk is full; free some space)" : "";
  throw Error(ErrorKind::Output, "cannot write " + name + ": " + std::strerror(err) + hint);
}

OutputFile::OutputFile(const std::string& path, bool overwrite) : path_(path) {
  if (path == "-") {
    fd_ = STDOUT_FILENO;
    owned_ = false;
  } else {
    // A device or a named pipe (/dev/null, a FIFO to another program) is
    // written as it is; only a regular file is refused or replaced.
    struct stat existing{};
    const bool special = ::stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode);
    const int flags = O_WRONLY | O_CLOEXEC | (special ? 0 : O_CREAT | (overwrite ? O_TRUNC : O_EXCL));
    fd_ = ::open(path.c_str(), flags, 0644);
    if (fd_ < 0 && errno == EEXIST)
      throw Error(ErrorKind::Output, "file exists: " + path + " (give --overwrite to replace it)");
    if (fd_ < 0)
      throw Error(ErrorKind::Output, "cannot write " + path + ": " + std::strerror(errno));
  }
  struct stat st{};
  regular_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

OutputFile::~OutputFile() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

void OutputFile::write(const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_write_error(path_, errno);
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

void OutputFile::close() {
  if (!owned_ || fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) throw_write_error(path_, errno);
}

int OutputFile::release() {
  const int fd = fd_;
  owned_ = false;
  return fd;
}

std::string iso8601_utc(int64_t ns) {
  const time_t secs = static_cast<time_t>(ns / 1000000000);
  const long micros = static_cast<long>((ns % 1000000000) / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  return buf;
}

std::string channel_name(int channel) { return "AN" + std::to_string(channel + 1); }

std::string text_until_zero(const std::string& s) { return s.substr(0, s.find('\0')); }

}  // namespace kavrix::acq
