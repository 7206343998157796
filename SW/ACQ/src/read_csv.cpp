// CSV read back strictly: every number is the whole of its cell, read
// without the locale, or the file is refused naming the row and column. A
// last line without its newline was cut off by the writer's end, so it is
// not a row and the file is incomplete. From format version 2 on, only a
// file whose last line is "# complete: 1" was closed by its writer.
#include <fstream>
#include <optional>

#include "read_formats.hpp"

namespace kavrix::acq::detail {

namespace {

// Reads the file in one pass, where earlier lines decide how later ones are read: comments fill r_
// and units_, the first other line becomes header_, and the rows are checked against it. read()
// moves the result out, so an object serves for one call, and path_ is a reference, so the
// caller's string must outlive it.
class CsvReader {
 public:
  explicit CsvReader(const std::string& path) : path_(path) {}

  ReadBack read() {
    require_regular(path_, path_, "it does not exist");
    std::ifstream in(path_, std::ios::binary);
    if (!in) unreadable(path_, "it does not open");
    std::string line;
    bool cut = false;
    while (std::getline(in, line)) {
      // A file that ends in a newline does not get here: the getline after its last line extracts
      // nothing and ends the loop.
      if (in.eof()) {  // no newline after it: the writer was stopped within it
        cut = true;
        break;
      }
      ++lineNo_;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      take(line);
    }
    if (in.bad()) unreadable(path_, "reading it failed");
    if (header_.empty()) unreadable(path_, "not a kavrix CSV recording (no index,time_s header)");
    r_.rows = r_.index.size();
    // Version 2 says it was closed in its last line; older files cannot.
    r_.complete = !cut && (version_ < 2 || lastLine_ == "# complete: 1");
    // The reason is kept only for a closed file of version 2 or later, whatever an older or cut
    // file says.
    if (!r_.complete || version_ < 2) r_.endReason.clear();
    return std::move(r_);
  }

 private:
  void take(const std::string& line) {
    // Blank lines count too, so anything after "# complete: 1", even an empty line, makes the file
    // incomplete.
    lastLine_ = line;
    // Must come before the general '#' test: meta() would pass over a gap line for want of ": "
    // and the loss would go unreported.
    if (line.rfind("# gap ", 0) == 0) return gap(std::string_view(line).substr(6));
    if (line.rfind('#', 0) == 0) return meta(line);
    // A blank line before the header is taken as the header and refused; after it, blank lines are
    // skipped.
    if (header_.empty()) return header(line);
    if (!line.empty()) row(line);
  }

  [[noreturn]] void refuse(const std::string& why) const {
    unreadable(path_, "line " + std::to_string(lineNo_) + ": " + why);
  }

  template <class T>
  T number(std::string_view key, std::string_view value) const {
    T v{};
    if (!parse_exact(value, v))
      refuse(std::string(key) + " " + in_quotes(value) + " is not " +
             (std::is_integral_v<T> ? "a whole number" : "a number"));
    return v;
  }

  // "# key: value"; a comment of any other shape is left alone.
  void meta(const std::string& line) {
    // The first ": " splits, so a value may hold others. "# rate_hz: 5000" has it at 9, which
    // gives the key " rate_hz", trimmed below, and the value "5000".
    const auto colon = line.find(": ");
    if (colon == std::string::npos) return;
    std::string_view key = std::string_view(line).substr(1, colon - 1);
    // With nothing but spaces find_first_not_of gives npos, which min cuts to the length, as
    // remove_prefix must not go past the end.
    key.remove_prefix(std::min(key.find_first_not_of(' '), key.size()));
    const std::string_view value = std::string_view(line).substr(colon + 2);
    if (key == "format_version") {
      version_ = number<uint64_t>(key, value);
      if (version_ < 1) refuse("format_version 0 was never written");
    } else if (key == "serial") r_.serial = value;
    else if (key == "first_index") r_.firstIndex = number<uint64_t>(key, value);
    else if (key == "rate_hz") r_.rateHz = positive_or_zero(key, value);
    else if (key == "volts_per_code") r_.voltsPerCode = positive_or_zero(key, value);
    else if (key == "units" && header_.empty()) units_ = value;
    else if (key == "start_utc") r_.startUtc = value;
    else if (key == "requested") r_.requested = number<uint64_t>(key, value);
    else if (key == "end_reason") {
      if (!end_reason_word(value)) refuse("end_reason " + in_quotes(value) + " is not one a writer gives");
      r_.endReason = value;
    }
  }

  double positive_or_zero(std::string_view key, std::string_view value) const {
    const double v = number<double>(key, value);
    if (v < 0) refuse(std::string(key) + " is negative");
    return v;
  }

  // "# gap first=N count=N cause=WORD"
  void gap(std::string_view fields) {
    // Optional, so that a first index of 0 differs from a missing one.
    std::optional<uint64_t> first, count;
    LossCause cause = LossCause::Fifo;
    // Fields may come in any order and unknown keys are skipped. "first=100 count=20
    // cause=recorder" becomes {100, 20, Recorder}; without a cause it stays Fifo, and a word other
    // than fifo or recorder counts as Transport.
    while (!fields.empty()) {
      const auto space = fields.find(' ');
      const std::string_view kv = fields.substr(0, space);
      fields = space == std::string_view::npos ? std::string_view() : fields.substr(space + 1);
      const auto eq = kv.find('=');
      const std::string_view key = kv.substr(0, eq), value = eq == std::string_view::npos ? "" : kv.substr(eq + 1);
      if (key == "first") first = number<uint64_t>("gap first", value);
      else if (key == "count") count = number<uint64_t>("gap count", value);
      else if (key == "cause") cause = value == "fifo" ? LossCause::Fifo : value == "recorder" ? LossCause::Recorder : LossCause::Transport;
    }
    if (!first || !count) refuse("a gap without its first index and count");
    r_.gaps.push_back({*first, *count, cause});
  }

  void header(const std::string& line) {
    std::string_view rest = line;
    for (;;) {
      const auto comma = rest.find(',');
      header_.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    // At least three columns means at least one channel after index and time_s.
    if (header_.size() < 3 || header_[0] != "index" || header_[1] != "time_s")
      unreadable(path_, "not a kavrix CSV recording (no index,time_s header)");
    r_.channels.assign(header_.begin() + 2, header_.end());
    // Fixed here for all rows, so the units comment has to stand above the header; without it the
    // cells are read as volts.
    r_.hasCodes = units_ == "code";
  }

  // Row and column are counted from 1 in the message; the row being read is not yet in r_.index,
  // hence the size plus one.
  [[noreturn]] void bad_cell(std::size_t column, std::string_view cell, const char* want) const {
    refuse("row " + std::to_string(r_.index.size() + 1) + ", column " + std::to_string(column + 1) + " (" +
           printable(header_[column]) + "): " + in_quotes(cell) + " is not " + want);
  }

  // Under index,time_s,AN1,AN2 the line "7,0.001,12,-5" in codes adds 12 and -5 to r_.codes and
  // then 7 to r_.index. Cells are stored before the whole row is checked, which does no harm
  // because a refusal throws and r_ is not returned.
  void row(const std::string& line) {
    const std::size_t columns = header_.size();
    std::string_view rest = line;
    std::size_t column = 0;
    uint64_t index = 0;
    for (;; ++column) {
      const auto comma = rest.find(',');
      const std::string_view cell = rest.substr(0, comma);
      // Checked before the cell is read, as bad_cell looks up header_[column].
      if (column >= columns)
        refuse("row " + std::to_string(r_.index.size() + 1) + " has more than the header's " +
               std::to_string(columns) + " columns");
      cell_of(column, cell, index);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    // The loop breaks before ++column, so column is still the last cell's position and one more is
    // the count.
    if (column + 1 != columns)
      refuse("row " + std::to_string(r_.index.size() + 1) + " has " + std::to_string(column + 1) +
             " columns where the header has " + std::to_string(columns));
    // Indices must rise strictly but may jump: 8 or 20 may follow 7, another 7 may not.
    if (!r_.index.empty() && index <= r_.index.back())
      refuse("row " + std::to_string(r_.index.size() + 1) + ": index " + std::to_string(index) +
             " does not follow " + std::to_string(r_.index.back()));
    r_.index.push_back(index);
  }

  // The time is checked but not kept. Channel cells are appended in column order, so r_.codes or
  // r_.volts holds the rows one after another.
  void cell_of(std::size_t column, std::string_view cell, uint64_t& index) {
    if (column == 0) {
      if (!parse_exact(cell, index)) bad_cell(column, cell, "a whole number");
      return;
    }
    double v = 0;
    if (column == 1) {  // time_s: empty where triggers paced the conversions
      if (!cell.empty() && !parse_exact(cell, v)) bad_cell(column, cell, "a number");
      return;
    }
    if (r_.hasCodes) {
      int16_t code = 0;
      if (!parse_exact(cell, code)) bad_cell(column, cell, "a whole number from -32768 to 32767");
      r_.codes.push_back(code);
    } else {
      if (!parse_exact(cell, v)) bad_cell(column, cell, "a number");
      r_.volts.push_back(v);
    }
  }

  const std::string& path_;
  ReadBack r_;
  std::vector<std::string> header_;
  std::string units_, lastLine_;
  // Stays 1 for a file without a format_version line, which is then not expected to end in "#
  // complete: 1".
  uint64_t version_ = 1;
  // Counts every whole line from 1, comments and header included, unlike the row numbers in
  // messages.
  uint64_t lineNo_ = 0;
};

}  // namespace

ReadBack read_csv(const std::string& path) { return CsvReader(path).read(); }

}  // namespace kavrix::acq::detail
