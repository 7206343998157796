// Reading a process's KavrixIO.log while the process runs.
#pragma once

#include <string>
#include <vector>

namespace kavrix::test {

// The file's bytes; empty when it does not exist.
std::string read_file(const std::string& path);

// The log's lines, split at CR LF. A trailing part without CR LF (a line
// being written) is left out, and so is a lone LF inside a line: it stays
// part of that line, so a missing CR shows up as a mismatch.
std::vector<std::string> log_lines_of(const std::string& path);

// How many lines equal `line` exactly.
int count_line(const std::vector<std::string>& lines, const std::string& line);

// Index of the first line equal to `line` at or after `from`, or -1.
int find_line(const std::vector<std::string>& lines, const std::string& line, int from = 0);

}  // namespace kavrix::test
