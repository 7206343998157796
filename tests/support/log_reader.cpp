/*
 * Turns a log file into complete lines and looks them up by exact match. The file is read afresh
 * on each call, so a polling caller sees what was appended since.
 */
#include "log_reader.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace kavrix::test {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> log_lines_of(const std::string& path) {
  const std::string text = read_file(path);
  std::vector<std::string> lines;
  size_t from = 0;
  for (;;) {
    // For "a\r\nb" the result is just "a".
    const size_t end = text.find("\r\n", from);
    if (end == std::string::npos) break;
    lines.push_back(text.substr(from, end - from));
    from = end + 2;
  }
  return lines;
}

int count_line(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

int find_line(const std::vector<std::string>& lines, const std::string& line, int from) {
  // A negative from starts at 0. To find the next occurrence, pass the previous index plus one.
  for (int i = std::max(from, 0); i < static_cast<int>(lines.size()); ++i) {
    if (lines[i] == line) return i;
  }
  return -1;
}

}  // namespace kavrix::test
