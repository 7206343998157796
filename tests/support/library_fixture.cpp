/*
 * Gives a test its own temporary directories, a simulator inside the test process and a
 * dynamically loaded library. SetUp changes the working directory and XDG_RUNTIME_DIR, which are
 * process-wide, before it starts the simulator. Loading fills the table of function pointers, and
 * unloading clears it together with the handle. TearDown unloads the library first, then stops the
 * simulator, returns to the old directory and deletes the files.
 */
#include "library_fixture.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <system_error>

namespace kavrix::test {

const char* library_path() { return KAVRIX_LIBRARY_PATH; }

kavrix::sim::BoardIdentity board(const std::string& serial) {
  kavrix::sim::BoardIdentity identity;
  identity.serial = serial;
  return identity;
}

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

void LibraryFixture::SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kavrix-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << "mkdtemp";
  temp_ = pattern;
  xdg_ = temp_ + "/xdg";
  work_ = temp_ + "/work";
  std::filesystem::create_directory(xdg_);
  std::filesystem::create_directory(work_);
  // The XDG base directory specification requires mode 0700 for the runtime directory.
  std::filesystem::permissions(xdg_, std::filesystem::perms::owner_all);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  oldCwd_ = cwd;
  ASSERT_EQ(::chdir(work_.c_str()), 0);
  // Before any thread of the library or the simulator reads it.
  ::setenv("XDG_RUNTIME_DIR", xdg_.c_str(), 1);
  start_simulator();
}

void LibraryFixture::start_simulator(size_t fifoBytes) {
  sim_ = fifoBytes == 0 ? std::make_unique<kavrix::sim::Simulator>(runtime_dir())
                        : std::make_unique<kavrix::sim::Simulator>(runtime_dir(), fifoBytes);
}

void LibraryFixture::TearDown() {
  unload();
  sim_.reset();
  // TearDown also runs after a SetUp that stopped early; oldCwd_ or temp_ may still be empty then,
  // and that step is skipped.
  if (!oldCwd_.empty()) (void)!::chdir(oldCwd_.c_str());
  if (!temp_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(temp_, ignored);
  }
}

void LibraryFixture::load() {
  ASSERT_EQ(library_, nullptr) << "library loaded twice";
  library_ = ::dlopen(library_path(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library_, nullptr) << ::dlerror();
  missing_.clear();
  api_ = resolve_exports(library_, missing_);
}

void LibraryFixture::load_ready() {
  load();
  // A failed ASSERT inside load() returns only from load(), so the failure has to be checked here
  // before waiting.
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_for_log_line("InitMsgWindow--")) << "the monitor thread did not start";
}

bool LibraryFixture::unload() {
  if (library_ == nullptr) return true;
  ::dlclose(library_);
  library_ = nullptr;
  api_ = KavrixApi{};
  // RTLD_NOLOAD finds the library only if dlclose left it in memory.
  void* still = ::dlopen(library_path(), RTLD_NOW | RTLD_NOLOAD);
  // A successful RTLD_NOLOAD open adds a reference, which is why that handle is closed again
  // below.
  if (still == nullptr) return true;
  ::dlclose(still);
  return false;
}

bool LibraryFixture::wait_board_closed(const std::string& serial, std::chrono::milliseconds deadline) {
  return wait_until(
      [&] {
        // A result without stats does not count as closed, so polling goes on until the deadline.
        const auto stats = sim().stats(serial);
        return stats && !stats->open;
      },
      deadline);
}

int LibraryFixture::driver_connections() const {
  const std::string driverSocket = runtime_dir() + "/driver.sock";
  int count = 0;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  while (const dirent* entry = ::readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    // Skips "." and ".." as well as the descriptor that opendir opened for this scan.
    if (entry->d_name[0] == '.' || fd == ::dirfd(fds)) continue;
    sockaddr_un peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sun_family != AF_UNIX) continue;
    // The kernel reports how much of the address is filled in. An unnamed peer has only the
    // family, 2 bytes on Linux, so the path length is 2 - 2 = 0 and cannot match the driver's
    // path.
    const size_t pathLength = ::strnlen(peer.sun_path, length - offsetof(sockaddr_un, sun_path));
    if (std::string(peer.sun_path, pathLength) == driverSocket) ++count;
  }
  ::closedir(fds);
  return count;
}

std::string LibraryFixture::make_dir(const std::string& name) {
  const std::string dir = temp_ + "/" + name;
  std::filesystem::create_directories(dir);
  return dir;
}

bool LibraryFixture::wait_for_log_line(const std::string& line, int times, std::chrono::milliseconds deadline) const {
  // The whole log is counted on each poll, so lines written before this call count towards times.
  return wait_until([&] { return count_line(log_lines(), line) >= times; }, deadline);
}

}  // namespace kavrix::test
