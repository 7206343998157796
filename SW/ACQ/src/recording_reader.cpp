// read_recording(): the format from the extension, then one check of the
// holes and one index rule for every format.
#include "kavrix/acq/recording_reader.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "kavrix/acq/error.hpp"
#include "kavrix/acq/formats.hpp"
#include "read_formats.hpp"

namespace kavrix::acq {

namespace detail {

void unreadable(const std::string& path, const std::string& why) {
  throw Error(ErrorKind::Output, "cannot load " + path + ": " + why);
}

// `path` is the recording named in the message, `file` the one examined. stat() follows symbolic
// links, so a link to a regular file passes. A failure other than ENOENT is reported with the
// system's own text.
uint64_t require_regular(const std::string& path, const std::string& file, const std::string& missing) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) unreadable(path, missing);
    unreadable(path, file + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) unreadable(path, file + " is not a regular file");
  return static_cast<uint64_t>(st.st_size);
}

std::string printable(std::string_view text) {
  std::string out;
  // A text of 41 characters gives its first 40 and then "...".
  for (std::size_t i = 0; i < text.size() && i < 40; ++i) out += text[i] >= ' ' && text[i] <= '~' ? text[i] : '?';
  return text.size() > 40 ? out + "..." : out;
}

std::string in_quotes(std::string_view text) { return "\"" + printable(text) + "\""; }

LossCause cause_of(uint64_t code) {
  return code < static_cast<uint64_t>(kLossCauses) ? static_cast<LossCause>(code) : LossCause::Transport;
}

bool end_reason_word(std::string_view text) {
  // Underscores pass; digits, spaces and capitals do not.
  return !text.empty() && text.size() <= 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

}  // namespace detail

namespace {

// Holes in index order that neither overlap nor run past the last index,
// and rows whose indexes all fit: what a writer stores. Anything else would
// give rows made-up indexes.
void check_holes(const std::string& path, ReadBack& r) {
  // Sorted in place, so the caller's ReadBack also ends up with its holes in index order.
  std::sort(r.gaps.begin(), r.gaps.end(), [](const Loss& a, const Loss& b) { return a.first < b.first; });
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t lost = 0, end = 0;
  for (const Loss& g : r.gaps) {
    // Compared by subtraction, since the sums themselves could wrap; past this line both additions
    // below fit.
    if (g.count > kMax - g.first || g.count > kMax - lost) detail::unreadable(path, "a hole runs past the last index");
    // Holes may touch: after {10, 5} the end is 15, so a hole at 15 passes and one at 14 is
    // refused.
    if (g.first < end) detail::unreadable(path, "holes overlap at index " + std::to_string(g.first));
    end = g.first + g.count;
    lost += g.count;
  }
  // The first test keeps the subtraction in the second from going below zero.
  if (r.rows > kMax - r.firstIndex || lost > kMax - r.firstIndex - r.rows)
    detail::unreadable(path, "its rows and holes run past the last index");
}

}  // namespace

// Takes the holes by value, so sorting leaves the caller's list alone. With firstIndex 100, four
// rows and a hole {102, 3}, the rows get 100, 101, 105, 106. A hole that starts past the last
// row's index changes nothing.
std::vector<uint64_t> row_indexes(uint64_t firstIndex, std::size_t rows, std::vector<Loss> gaps) {
  std::sort(gaps.begin(), gaps.end(), [](const Loss& a, const Loss& b) { return a.first < b.first; });
  std::vector<uint64_t> index(rows);
  uint64_t lostBefore = 0;
  std::size_t g = 0;
  // The inner loop repeats because one hole can bring the next into reach: {102, 3} moves the row
  // from 102 to 105, where a hole {105, 2} moves it on to 107.
  for (std::size_t r = 0; r < rows; ++r) {
    // A hole counts from the row that would have held its first index.
    while (g < gaps.size() && gaps[g].first <= firstIndex + r + lostBefore) lostBefore += gaps[g++].count;
    index[r] = firstIndex + r + lostBefore;
  }
  return index;
}

// The extension alone picks the reader, and `serial` is used only for HDF5, where a file can hold
// several boards.
ReadBack read_recording(const std::string& path, const std::string& serial) {
  const std::optional<Format> named = format_from_extension(path);
  if (!named)
    throw Error(ErrorKind::BadSetting, "cannot load " + path + ": only .h5, .bin and .csv recordings are read");
  const Format format = *named;
  ReadBack r;
  switch (format) {
    case Format::Wav:
      throw Error(ErrorKind::BadSetting, "cannot load " + path +
                                             ": WAV zero-fills its holes, so its gaps cannot be given back; "
                                             "record to .h5, .bin or .csv (or read the WAV as audio)");
    case Format::Csv: r = detail::read_csv(path); break;
    case Format::Bin: r = detail::read_bin(path); break;
    case Format::Hdf5: r = detail::read_hdf5(path, serial); break;
  }
  // Has to come before row_indexes(), which adds up the holes without any overflow check of its
  // own.
  check_holes(path, r);
  // A CSV recording keeps the indexes its reader returned.
  if (format != Format::Csv) r.index = row_indexes(r.firstIndex, r.rows, r.gaps);
  return r;
}

}  // namespace kavrix::acq
