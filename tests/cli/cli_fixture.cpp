/*
 * Starts the simulator, its control tool and the command under test as real processes and collects
 * their status and output. SetUp makes a private base directory and points XDG_RUNTIME_DIR at it;
 * children inherit that through environ, which is how they find the same simulator. Child sends
 * output to files, so no pipe can fill up and stall a process that nobody is reading. TearDown
 * stops the simulator before deleting the directory it works in.
 */
#include "cli_fixture.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

extern char** environ;

namespace kavrix::test {

// A file that can't be opened reads as an empty string, with no error raised.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string mapped_files(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::string line, files;
  // Anonymous mappings and names such as [heap] have no slash and are skipped. A file mapped in
  // several segments appears once for each.
  while (std::getline(in, line)) {
    const auto slash = line.find('/');
    if (slash != std::string::npos) files += line.substr(slash) + "\n";
  }
  return files;
}

Child::Child(const std::vector<std::string>& argv, const std::string& dir, const std::string& name,
             const std::string& out)
    : outPath_(out.empty() ? dir + "/." + name + ".out" : out), errPath_(dir + "/." + name + ".err") {
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the spawn call; the list must end in
  // a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // A file given by the caller is opened without O_CREAT or O_TRUNC, so it must exist already and
  // keeps its contents.
  posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), out.empty() ? O_WRONLY | O_CREAT | O_TRUNC : O_WRONLY,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order added, so the opens above resolve relative paths against the
  // parent's directory, not dir.
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  // The child starts with no signal blocked, whatever this thread has.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Without this flag the mask set above is ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  const int rc = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // Throwing from the constructor means the destructor doesn't run, so kill is never called with
  // pid_ still -1, which would signal every process the user may reach.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

Child::~Child() {
  // Once reaped, the pid may belong to another process, so it must not be signalled again.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Child::signal(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

// Polls every 5 ms. A child still running at the deadline is left alone and can be waited for
// again; after reaping, further calls return the stored status.
int Child::wait(std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!reaped_) {
    const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() > end) return -2;
    ::usleep(5000);
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

std::string Child::out() const { return slurp(outPath_); }
std::string Child::err() const { return slurp(errPath_); }

void CliTest::SetUp() {
  // mkdtemp writes the final name into this buffer, so it must be a writable array.
  char tmpl[] = "/tmp/kavrix-cli-test-XXXXXX";
  base_ = ::mkdtemp(tmpl);
  work_ = base_ + "/work";
  std::filesystem::create_directory(work_);
  ::setenv("XDG_RUNTIME_DIR", base_.c_str(), 1);
  ::unsetenv("KAVRIX_LOG");
}

void CliTest::TearDown() {
  // Stopped first so that the simulator isn't still using the directory while it is removed.
  stop_sim();
  std::error_code ec;
  std::filesystem::remove_all(base_, ec);
}

void CliTest::start_sim(const std::vector<std::string>& serials, std::size_t fifoBytes) {
  std::vector<std::string> argv{KAVRIX_SIMD_PATH};
  // With no boards the wait below needs only the socket, as zero devices found already equals the
  // zero expected.
  if (serials.empty()) argv.push_back("--no-boards");
  for (const auto& s : serials) {
    argv.push_back("--board");
    argv.push_back(s);
  }
  if (fifoBytes) {
    argv.push_back("--fifo-bytes");
    argv.push_back(std::to_string(fifoBytes));
  }
  simd_ = std::make_unique<Child>(argv, base_, "simd");
  const std::string dev = base_ + "/kavrix/dev";
  // A missing dev directory sets ec and counts as nothing found, so polling goes on. A timeout is
  // a fatal failure, and when this is called from SetUp the test body is skipped.
  ASSERT_TRUE(eventually([&] {
    std::size_t found = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dev, ec))
      for (const auto& s : serials)
        if (e.path().filename().string().find("#" + s + "#") != std::string::npos) ++found;
    return found == serials.size() && std::filesystem::exists(base_ + "/kavrix/sim.sock");
  })) << "the simulator did not serve its boards";
}

void CliTest::stop_sim() {
  // Lets a test stop the simulator itself, with TearDown calling this again harmlessly.
  if (!simd_) return;
  simd_->signal(SIGTERM);
  simd_->wait(std::chrono::seconds(10));
  // Destroying the Child kills a simulator that ignored SIGTERM for the 10 seconds.
  simd_.reset();
}

std::string CliTest::sim(const std::vector<std::string>& args) {
  std::vector<std::string> argv{KAVRIX_SIM_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  // The shared counter gives each run its own output files, so a later run doesn't overwrite those
  // of a child still in the background.
  Child c(argv, base_, "sim" + std::to_string(++runs_));
  EXPECT_EQ(c.wait(), 0) << "kavrix-sim failed: " << c.err();
  return c.out();
}

uint64_t CliTest::sim_stat(const std::string& serial, const std::string& key) {
  const auto j = nlohmann::json::parse(sim({"stats", serial, "--json"}));
  return j.at(key).get<uint64_t>();
}

Result CliTest::kavrix(const std::vector<std::string>& args) {
  auto c = kavrix_background(args);
  Result r;
  // Output is read only after the wait, when the child has written all of it. On a timeout it may
  // be partial, and the child is killed when c goes out of scope.
  r.status = c->wait();
  EXPECT_NE(r.status, -2) << "kavrix did not end";
  r.out = c->out();
  r.err = c->err();
  return r;
}

std::unique_ptr<Child> CliTest::kavrix_background(const std::vector<std::string>& args, const std::string& out) {
  std::vector<std::string> argv{KAVRIX_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  // Runs in work_, so relative output names in the arguments land where path() looks.
  return std::make_unique<Child>(argv, work_, "kavrix" + std::to_string(++runs_), out);
}

}  // namespace kavrix::test
