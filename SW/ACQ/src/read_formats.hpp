// The readers of each format, behind read_recording(), and what they share:
// one refusal, strict numbers from text, the causes of holes. Every value
// taken from a file is decoded here or in a reader, never trusted raw.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "kavrix/acq/block.hpp"
#include "kavrix/acq/error.hpp"
#include "kavrix/acq/recording_reader.hpp"

namespace kavrix::acq::detail {

// Throws Error(Output) "cannot load PATH: WHY".
[[noreturn]] void unreadable(const std::string& path, const std::string& why);

// The size of `file`, a regular file (so that opening it cannot wait, as a
// FIFO's would); else throws unreadable(path, `missing`) when it does not
// exist, or unreadable(path, "FILE is not a regular file").
uint64_t require_regular(const std::string& path, const std::string& file, const std::string& missing);

// `text` for a message: printable ASCII only (others as '?'), at most 40
// characters, so that a hostile file cannot write to the terminal;
// in_quotes() puts it in double quotes.
std::string printable(std::string_view text);
std::string in_quotes(std::string_view text);

// The cause stored as a number; a cause added later reads as transport.
LossCause cause_of(uint64_t code);

// The text is exactly one number of T's kind, nothing before or after it,
// whatever the process's locale: integers in decimal with no sign for
// unsigned T, floating-point numbers finite.
template <class T>
bool parse_exact(std::string_view text, T& out) {
  if (text.empty()) return false;
  T v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(v)) return false;
  }
  out = v;
  return true;
}

// An end reason as a file stores it: a short lower-case word (one of
// end_reason_name()'s, or a later one); false for anything else.
bool end_reason_word(std::string_view text);

// Each format's reader: the fields of ReadBack but `index` (bin and HDF5
// leave it to row_indexes()). They throw as read_recording() says.
ReadBack read_csv(const std::string& path);
ReadBack read_bin(const std::string& path);
ReadBack read_hdf5(const std::string& path, const std::string& serial);

}  // namespace kavrix::acq::detail
