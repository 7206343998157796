// How the library behaves in programs built the usual ways: linked at load
// time (its load handler runs before main), taking signals through a
// signalfd, daemonising with fork(), ending from the hot-plug callback; and
// where its log may not go.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "child_process.hpp"
#include "library_fixture.hpp"

namespace kavrix::test {
namespace {

// Sets an environment variable for the programs a test starts, and puts the
// old value back at the end.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class LinkedProgram : public LibraryFixture {
 protected:
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args, const std::string& dir = "program") {
    return std::make_unique<ChildProcess>(KAVRIX_LINKED_PROBE_PATH, args, make_dir(dir));
  }
  std::string program_log(const std::string& dir = "program") { return read_file(make_dir(dir) + "/KavrixIO.log"); }
};

int exit_status(const std::optional<int>& status) {
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// The library's thread blocks every asynchronous signal, so a SIGTERM that
// the program blocks in all its threads waits for its signalfd.
TEST_F(LinkedProgram, SignalsTheProgramBlocksReachItsSignalfd) {
  sim().plug(board("KXRB0001"));
  auto program = start({"signal"});
  ASSERT_EQ(program->read_line(), "ready");
  program->kill(SIGTERM);
  EXPECT_EQ(program->read_line(), "got 15");
  EXPECT_EQ(exit_status(program->wait()), 0) << "the signal killed the program";
}

// An open at the top of main() finds the board already plugged in, in the
// first process and in one that joins a table already in use.
TEST_F(LinkedProgram, OpenAtTheTopOfMainFindsTheBoard) {
  sim().plug(board("KXRB0001"));
  auto first = start({"open"}, "first");
  EXPECT_EQ(first->read_line(), "opened 0");
  EXPECT_EQ(exit_status(first->wait()), 0);

  load();  // this process keeps the table alive for the second program
  auto second = start({"open"}, "second");
  EXPECT_EQ(second->read_line(), "opened 0");
  EXPECT_EQ(exit_status(second->wait()), 0);
  for (const char* dir : {"first", "second"}) {
    EXPECT_THAT(program_log(dir), ::testing::Not(::testing::HasSubstr("not ready"))) << dir;
  }
}

// fork(), the parent exits, the child goes on: the parent's exit leaves the
// table to the child, and the child's own monitor enters a board plugged in
// after the fork, which it then opens and uses.
TEST_F(LinkedProgram, DaemonisedChildOpensABoardPluggedInAfterTheFork) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot follow a child that starts threads after a multi-threaded fork";
#endif
  auto program = start({"daemon", "KXRB0002"});
  const auto childLine = program->read_line();
  ASSERT_TRUE(childLine && childLine->starts_with("child ")) << childLine.value_or("(nothing)");
  const pid_t child = std::stoi(childLine->substr(6));
  EXPECT_EQ(exit_status(program->wait()), 0);
  EXPECT_TRUE(std::filesystem::exists(runtime_dir() + "/table")) << "the parent's exit removed the child's table";

  sim().plug(board("KXRB0002"));
  EXPECT_EQ(program->read_line(), "opened 0 read 1");
  // The child was the last user: its exit removes the table.
  EXPECT_TRUE(wait_until([&] { return ::kill(child, 0) != 0 && !std::filesystem::exists(runtime_dir() + "/table"); }));
  if (::kill(child, 0) == 0) ::kill(child, SIGKILL);
}

// exit() from the callback runs the unload on the monitor thread itself: the
// log is closed properly and nothing freed is touched (ASan would stop it).
TEST_F(LinkedProgram, ExitFromTheCallbackEndsCleanly) {
  auto program = start({"exit-in-callback"});
  ASSERT_EQ(program->read_line(), "ready");
  sim().plug(board("KXRB0003"));
  EXPECT_EQ(exit_status(program->wait()), 7);
  EXPECT_TRUE(program_log().ends_with("-----------      End       -----------\r\n"));
}

// Switching the callback off waits for a callback in progress, so a program
// can quiesce it before its statics go; from inside the callback the same
// call returns at once.
TEST_F(LinkedProgram, SwitchingTheCallbackOffWaitsForARunningOne) {
  auto program = start({"quiesce"});
  ASSERT_EQ(program->read_line(), "ready");
  sim().plug(board("KXRB0004"));
  EXPECT_EQ(program->read_line(), "quiet 1");
  EXPECT_EQ(exit_status(program->wait()), 0);
}

// Where the log goes: KAVRIX_LOG names it, empty means none; only a regular
// file of this user is ever emptied, and a named pipe never hangs the load.
TEST_F(LinkedProgram, TheLogGoesOnlyWhereItMay) {
  sim().plug(board("KXRB0005"));
  struct Case {
    std::string name;
    std::optional<std::string> kavrixLog;  // nullopt: unset
    std::string planted;                   // what lies at KavrixIO.log first: "", "fifo", "foreign"
    std::string logFile;                   // where the trace must be, relative to the working dir; "" for none
  };
  const std::vector<Case> cases = {
      {"default", std::nullopt, "", "KavrixIO.log"},
      {"named", "chosen.log", "", "chosen.log"},
      {"none", "", "", ""},
      {"fifo", std::nullopt, "fifo", ""},
      {"foreign", std::nullopt, "foreign", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.planted == "foreign" && ::geteuid() != 0) continue;  // needs a file of another user
    const std::string dir = make_dir(c.name);
    const std::string planted = dir + "/KavrixIO.log";
    if (c.planted == "fifo") {
      ASSERT_EQ(::mkfifo(planted.c_str(), 0666), 0);
    }
    if (c.planted == "foreign") {
      std::ofstream(planted) << "not yours\n";
      ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
    }
    ScopedEnv log("KAVRIX_LOG", c.kavrixLog);
    auto program = start({"open"}, c.name);
    EXPECT_EQ(program->read_line(std::chrono::seconds(10)), "opened 0") << "the load hung or failed";
    EXPECT_EQ(exit_status(program->wait()), 0);
    if (!c.logFile.empty()) {
      EXPECT_THAT(read_file(dir + "/" + c.logFile), ::testing::HasSubstr("Kavrix_OpenDevice++"));
    }
    if (c.logFile != "KavrixIO.log" && c.planted.empty()) {
      EXPECT_FALSE(std::filesystem::exists(planted)) << "a log was made where none was asked for";
    }
    if (c.planted == "foreign") {
      EXPECT_EQ(read_file(planted), "not yours\n");
    }
  }
}

}  // namespace
}  // namespace kavrix::test
