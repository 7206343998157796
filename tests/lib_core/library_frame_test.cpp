// Loading and unloading the library: the log's banner and trace, the log
// switch, the "End" line, the monitor thread's end, the exports.
#include <dlfcn.h>
#include <elf.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "library_fixture.hpp"
#include "process_snapshot.hpp"

namespace kavrix::test {
namespace {

class LibraryFrame : public LibraryFixture {};

TEST_F(LibraryFrame, LogStartsWithBannerDateAndAttachTrace) {
  load_ready();
  const auto lines = log_lines();
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[0], "BUILD_VERSION: KavrixIO_DLL_V04");
  // The compiler's texts: "Jul 20 2023" (a day below 10 is blank-padded) and "11:38:02".
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("BUILD_DATE: [A-Z][a-z]{2} [ 123][0-9] [0-9]{4}"))) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("BUILD_TIME: [0-9]{2}:[0-9]{2}:[0-9]{2}"))) << lines[2];
  EXPECT_EQ(lines[3], "");
  // Year/month/day hour:minute:second, plain decimals without leading zeros.
  const std::regex number("(0|[1-9][0-9]*)");
  std::smatch date;
  ASSERT_TRUE(std::regex_match(lines[4], date,
                               std::regex("-{11}([0-9]+)/([0-9]+)/([0-9]+) ([0-9]+):([0-9]+):([0-9]+)-{11}")))
      << lines[4];
  for (size_t i = 1; i < date.size(); ++i) {
    EXPECT_TRUE(std::regex_match(date[i].str(), number)) << lines[4];
  }
  const int month = std::stoi(date[2].str());
  EXPECT_TRUE(month >= 1 && month <= 12);
  EXPECT_EQ(lines[5], "Dll_Process_Attach++");
  EXPECT_EQ(lines[6], "Dll_Process_Attach--");
  // The monitor thread's trace follows, in the order of its start-up.
  const std::vector<std::string> monitor = {"InitMsgWindow++",
                                            "WM_CREATE",
                                            "RegisterUSBMonitor++",
                                            "RegisterUSBMonitor success",
                                            "USB2InterfaceEnumerateDevices++",
                                            "USB2InterfaceEnumerateDevices--",
                                            "RegisterUSBMonitor--",
                                            "InitMsgWindow--"};
  const std::vector<std::string> tail(lines.begin() + 7, lines.begin() + 7 + monitor.size());
  EXPECT_EQ(tail, monitor);
}

TEST_F(LibraryFrame, LoadEmptiesAnEarlierLog) {
  std::ofstream(log_path()) << "an earlier run\r\n";
  load();
  const std::string text = read_file(log_path());
  EXPECT_EQ(text.find("an earlier run"), std::string::npos);
  EXPECT_EQ(text.rfind("BUILD_VERSION: KavrixIO_DLL_V04\r\n", 0), 0u);
}

TEST_F(LibraryFrame, EveryLineEndsInCrLf) {
  load();
  api().Kavrix_CloseDevice(255);
  ASSERT_TRUE(unload());
  const std::string text = read_file(log_path());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare line feed at byte " << i;
    }
  }
}

// Unloading stops and joins the monitor thread: the library leaves the
// process, its thread is gone, and "End" is the last line.
TEST_F(LibraryFrame, UnloadJoinsTheMonitorAndEndsTheLog) {
  const int before = thread_count();
  load_ready();
  EXPECT_EQ(thread_count(), before + 1);
  ASSERT_TRUE(unload()) << "the library stayed in memory after dlclose";
  EXPECT_EQ(thread_count(), before);
  const auto lines = log_lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "Dll_Process_Detach++");
  EXPECT_EQ(lines[lines.size() - 2], "Dll_Process_Detach--");
  EXPECT_EQ(lines.back(), "-----------      End       -----------");
  EXPECT_TRUE(read_file(log_path()).ends_with("-----------      End       -----------\r\n"));
  load_ready();  // the same process loads it again cleanly, with a fresh log
  EXPECT_EQ(log_lines().front(), "BUILD_VERSION: KavrixIO_DLL_V04");
}

TEST_F(LibraryFrame, LogSwitch) {
  load_ready();
  EXPECT_EQ(api().Kavrix_SetUSBNotify(0, nullptr), 0);
  const auto afterOff = log_lines();
  EXPECT_EQ(afterOff.back(), "Kavrix_SetUSBNotify++");  // its own exit line is dropped
  EXPECT_EQ(api().Kavrix_CloseDevice(3), 1);
  EXPECT_EQ(api().Kavrix_OpenDevice(), 255);
  EXPECT_EQ(log_lines(), afterOff);  // nothing at all while off
  EXPECT_EQ(api().Kavrix_SetUSBNotify(1, nullptr), 0);
  EXPECT_EQ(log_lines().back(), "Kavrix_SetUSBNotify--");
  EXPECT_EQ(api().Kavrix_CloseDevice(3), 1);
  EXPECT_EQ(log_lines().back(), "Kavrix[3] Kavrix_CloseDevice--");
}

// Without a log file the library works as usual.
TEST_F(LibraryFrame, NoLogFileChangesNoResult) {
  std::filesystem::create_directory(log_path());  // the name is taken by a directory
  sim().plug(board("KX000001"));
  load();
  ASSERT_TRUE(wait_until([&] { return api().Kavrix_OpenDevice() == 0; }));
  EXPECT_EQ(api().Kavrix_CloseDevice(0), 1);
  ASSERT_TRUE(wait_board_closed("KX000001"));
  EXPECT_EQ(api().Kavrix_OpenDeviceByNumber("KX000001"), 0);
  EXPECT_EQ(api().Kavrix_CloseDeviceByNumber("KX000001"), 1);
  EXPECT_EQ(api().Kavrix_SetUSBNotify(1, nullptr), 0);
  EXPECT_TRUE(std::filesystem::is_directory(log_path()));
}

// A log name that is a symbolic link is not followed: the file it names
// keeps its contents, and the library works without a log.
TEST_F(LibraryFrame, LogIsNeverWrittenThroughASymbolicLink) {
  const std::string target = temp_dir() + "/precious";
  std::ofstream(target) << "keep me";
  std::filesystem::create_symlink(target, log_path());
  sim().plug(board("KX000001"));
  load();
  ASSERT_TRUE(wait_until([&] { return api().Kavrix_OpenDevice() == 0; }));
  EXPECT_EQ(api().Kavrix_CloseDevice(0), 1);
  ASSERT_TRUE(unload());
  EXPECT_EQ(read_file(target), "keep me");
  EXPECT_TRUE(std::filesystem::is_symlink(log_path()));
}

// Lines written by several threads at once are never mixed: each call
// reaches the file as one piece.
TEST_F(LibraryFrame, LinesOfConcurrentThreadsNeverInterleave) {
  load_ready();
  const size_t before = log_lines().size();
  constexpr int kThreads = 4;
  constexpr int kCalls = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kCalls; ++i) api().Kavrix_CloseDevice(static_cast<uint8_t>(100 + t));
    });
  }
  for (auto& thread : threads) thread.join();
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), before + kThreads * kCalls * 2);
  const std::regex traced("Kavrix\\[10[0-3]\\] Kavrix_CloseDevice(\\+\\+|--)");
  for (size_t i = before; i < lines.size(); ++i) ASSERT_TRUE(std::regex_match(lines[i], traced)) << lines[i];
}

// The names the library file defines in its dynamic symbol table.
std::set<std::string> defined_dynamic_symbols(const std::string& path) {
  const std::string image = read_file(path);
  std::set<std::string> names;
  if (image.size() < sizeof(Elf64_Ehdr)) return names;
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image.data());
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + header->e_shoff);
  for (int i = 0; i < header->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_DYNSYM) continue;
    const auto* symbols = reinterpret_cast<const Elf64_Sym*>(image.data() + sections[i].sh_offset);
    const char* strings = image.data() + sections[sections[i].sh_link].sh_offset;
    for (size_t k = 0; k < sections[i].sh_size / sizeof(Elf64_Sym); ++k) {
      const int binding = ELF64_ST_BIND(symbols[k].st_info);
      // SHN_ABS: the name of a symbol version node, not code or data.
      if (symbols[k].st_shndx != SHN_UNDEF && symbols[k].st_shndx != SHN_ABS &&
          (binding == STB_GLOBAL || binding == STB_WEAK)) {
        names.insert(strings + symbols[k].st_name);
      }
    }
  }
  return names;
}

// The functions the public header declares (KAVRIX_API and a name before
// an opening parenthesis), read from the header itself.
std::set<std::string> declared_functions(const std::string& headerPath) {
  std::string text = read_file(headerPath);
  // Comments and preprocessor lines (the macro's own definition) go first.
  text = std::regex_replace(text, std::regex(R"(/\*[\s\S]*?\*/)"), " ");
  text = std::regex_replace(text, std::regex(R"(//[^\n]*)"), " ");
  text = std::regex_replace(text, std::regex(R"((^|\n)[ \t]*#[^\n]*)"), "\n");
  std::set<std::string> names;
  const std::regex declaration(R"(\bKAVRIX_API\b[^;{(]*?\b([A-Za-z_][A-Za-z0-9_]*)\s*\()");
  for (std::sregex_iterator it(text.begin(), text.end(), declaration), end; it != end; ++it) names.insert((*it)[1]);
  return names;
}

// The library defines exactly the functions its header declares, and the
// tests reach each of them.
TEST_F(LibraryFrame, ExportsExactlyThePublicFunctions) {
  const std::set<std::string> declared = declared_functions(KAVRIX_PUBLIC_HEADER_PATH);
  ASSERT_FALSE(declared.empty()) << "no declaration found in " << KAVRIX_PUBLIC_HEADER_PATH;
  EXPECT_EQ(defined_dynamic_symbols(library_path()), declared);
  const auto names = export_names();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), declared) << "the tests' table of exports";
  load();
  EXPECT_TRUE(missing_exports().empty()) << "missing: " << ::testing::PrintToString(missing_exports());
}

}  // namespace
}  // namespace kavrix::test
