/*
 * Checks, creates, writes and finishes output files, leaving an existing file untouched until its
 * replacement is renamed over it. Every path but standard output goes through check_output_path
 * first. A free name is created exclusively and written directly; for an existing file the bytes
 * go to a temporary beside it, which write_replacing renames once all are written and OutputFile
 * renames in close(). If OutputFile is destroyed without close(), the temporary is removed and the
 * old file stays.
 */
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "kavrix/acq/error.hpp"
#include "kavrix/acq/sink.hpp"
#include "kavrix/unique_fd.hpp"

namespace kavrix::acq {

void throw_write_error(const std::string& path, int err) {
  const std::string name = path == "-" ? "standard output" : path;
  std::string hint = err == ENOSPC ? " (the disk is full; free some space)" : "";
  throw Error(ErrorKind::Output, "cannot write " + name + ": " + std::strerror(err) + hint);
}

namespace {

[[noreturn]] void refuse(const std::string& path, const std::string& why) {
  throw Error(ErrorKind::Output, "refusing to write " + path + ": " + why +
                                     " (name a new file or one of yours, or - for standard output)");
}

std::string kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Exclusive and never through a link, even a dangling one.
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

std::string random_hex() {
  uint32_t r = 0;
  // A fallback this weak is enough, since the name need only differ: O_EXCL catches a clash and
  // create_beside draws again.
  if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
    r = static_cast<uint32_t>(::getpid()) ^ static_cast<uint32_t>(::time(nullptr));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", r);
  return buf;
}

// write may take fewer bytes than asked: of 100 it may take 60, and the loop goes on with the
// other 40. `written` grows with each piece, so it stays exact when a later piece fails and
// throws.
void write_all(int fd, const std::string& name, const char* p, std::size_t size, uint64_t& written) {
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_write_error(name, errno);
    }
    p += n;
    size -= static_cast<std::size_t>(n);
    written += static_cast<uint64_t>(n);
  }
}

}  // namespace

OutputPlan check_output_path(const std::string& path, ExistingFile existing) {
  struct stat st{};
  // lstat looks at the name itself, so a link shows as a link and a dangling one does not pass for
  // a free name.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return OutputPlan::Create;
    throw Error(ErrorKind::Output, "cannot write " + path + ": " + std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) refuse(path, "it is a symbolic link");
  if (!S_ISREG(st.st_mode)) refuse(path, "it is " + kind_of(st.st_mode));
  if (st.st_uid != ::geteuid()) refuse(path, "it belongs to another user");
  // Only a regular file of the effective user gets this far, so ExistingFile::Replace never opens
  // the way to links, devices or files of others.
  if (existing == ExistingFile::Refuse) throw Error(ErrorKind::Output, "file exists: " + path + " (give --overwrite to replace it)");
  return OutputPlan::Replace;
}

TemporaryFile create_beside(const std::string& target) {
  const auto slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  for (int attempt = 0; attempt < 64; ++attempt) {
    TemporaryFile t;
    // For runs/a.csv this gives a name like runs/.a.csv.0012ab9f. It stays in the target's
    // directory because rename cannot cross file systems.
    t.path = dir + "." + base + "." + random_hex();
    t.fd = ::open(t.path.c_str(), kCreateFlags, 0644);
    if (t.fd >= 0) return t;
    if (errno != EEXIST) break;
  }
  throw Error(ErrorKind::Output, "cannot write " + target + ": no temporary file could be made beside it (" +
                                     std::strerror(errno) + ")");
}

void write_replacing(const std::string& path, std::string_view bytes) {
  check_output_path(path, ExistingFile::Replace);
  TemporaryFile t = create_beside(path);
  UniqueFd fd(t.fd);
  try {
    uint64_t written = 0;
    write_all(fd.get(), path, bytes.data(), bytes.size(), written);
    // release() gives up ownership before the close, as a second close could hit a descriptor
    // since reused elsewhere.
    if (::close(fd.release()) != 0 && errno != EINTR) throw_write_error(path, errno);
    if (::rename(t.path.c_str(), path.c_str()) != 0) throw_write_error(path, errno);
  } catch (...) {
    ::unlink(t.path.c_str());
    throw;
  }
}

// The check gives the clear message, but O_EXCL decides: a name taken between check and open fails
// with EEXIST and is checked again.
int create_exclusive(const std::string& path) {
  check_output_path(path, ExistingFile::Refuse);
  const int fd = ::open(path.c_str(), kCreateFlags, 0644);
  if (fd < 0 && errno == EEXIST) check_output_path(path, ExistingFile::Refuse);  // says what took the name
  if (fd < 0) throw Error(ErrorKind::Output, "cannot write " + path + ": " + std::strerror(errno));
  return fd;
}

OutputFile::OutputFile(const std::string& path, ExistingFile existing) : path_(path) {
  if (path == "-") {
    // Standard output is borrowed: with owned_ false it is neither closed nor truncated, and with
    // writing_ empty close() has nothing to rename.
    fd_ = STDOUT_FILENO;
    owned_ = false;
    struct stat st{};
    regular_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    return;
  }
  if (check_output_path(path, existing) == OutputPlan::Replace) {
    const TemporaryFile t = create_beside(path);
    fd_ = t.fd;
    writing_ = t.path;
  } else {
    fd_ = create_exclusive(path);
  }
  regular_ = true;
}

OutputFile::~OutputFile() {
  if (owned_ && fd_ >= 0) ::close(fd_);
  // Never closed: the recording did not begin, so the file it was to replace stays.
  if (!closed_ && !writing_.empty()) ::unlink(writing_.c_str());
}

void OutputFile::write(const void* data, std::size_t size) {
  write_all(fd_, path_, static_cast<const char*>(data), size, written_);
}

bool OutputFile::truncate(uint64_t size) {
  // Never a descriptor of someone else's: standard output redirected to a
  // file holds what was there before this recording.
  if (!owned_ || !regular_ || fd_ < 0 || ::ftruncate(fd_, static_cast<off_t>(size)) != 0) return false;
  written_ = size;
  return true;
}

void OutputFile::close() {
  if (closed_) return;
  // Set before anything can throw, so after a failure a second close() returns at once.
  closed_ = true;
  int err = 0;
  // The error is kept and thrown only at the end, so that the rename still takes place.
  if (owned_ && fd_ >= 0 && ::close(fd_) != 0 && errno != EINTR) err = errno;
  fd_ = -1;
  if (!writing_.empty()) {
    // What was written is a true record, so it replaces the old file even
    // after a failed write.
    if (::rename(writing_.c_str(), path_.c_str()) != 0) {
      // Saved first, because unlink may overwrite errno.
      const int e = errno;
      ::unlink(writing_.c_str());
      throw_write_error(path_, e);
    }
    writing_.clear();
  }
  if (err != 0) throw_write_error(path_, err);
}

// Closing the descriptor is now up to the caller. fd_ stays set, so write() still works, but
// truncate() returns false.
int OutputFile::release() {
  owned_ = false;
  return fd_;
}

// Fractions below a microsecond are dropped: 1500000999 gives 1970-01-01T00:00:01.500000Z.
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

// Channels count from 0 in the code and from 1 in names: channel 0 is AN1.
std::string channel_name(int channel) { return "AN" + std::to_string(channel + 1); }

// Without a zero byte, find gives npos and the whole text is returned.
std::string text_until_zero(const std::string& s) { return s.substr(0, s.find('\0')); }

}  // namespace kavrix::acq
