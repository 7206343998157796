// The file writers, one per format. Each takes an OutputFile opened by the
// caller (so that "file exists" is decided before sampling starts).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kavrix/acq/sink.hpp"

namespace kavrix::acq {

// CSV: '#' metadata lines ("# format_version: 2" first, "# requested: N"
// among them), "index,time_s,AN1,...", volts with six decimals (codes when
// `raw`), "# gap first=I count=N cause=C" at each hole, and at a proper end
// a closing block of "# key: value" lines (end_reason, requested, produced,
// lost_*) whose last line is "# complete: 1". One board.
// What a CSV's columns hold.
enum class CsvValues { Volts, Codes };
std::unique_ptr<Sink> make_csv_sink(std::unique_ptr<OutputFile> out, CsvValues values);

// Interleaved little-endian int16 of the stored channels. When PATH is a
// regular file: the journal PATH.jsonl (made with the sink, exclusively)
// gets one line per block ({"host_time":[index,ns]}) and per hole
// ({"gap":[first,count,cause]}), appended; the sidecar PATH.json holds the
// attributes, the running totals and the journal's name, rewritten
// atomically at each flush. At the end the sidecar gets every gap and host
// time, end_reason and requested in one rewrite, and the journal is
// removed. Otherwise holes go to stderr as "gap first=I count=N cause=C"
// lines. One board.
std::unique_ptr<Sink> make_bin_sink(std::unique_ptr<OutputFile> out);

// WAV through libsndfile: PCM int16 at the rate rounded to an integer, RF64
// once past 4 GiB, holes zero-filled. At a proper end, the end keys
// ("end_reason=... requested=N produced=N lost_fifo=N lost_recorder=N
// lost_transport=N holes_zero_filled=N") go in the title string, written
// after the data. One board; never standard output.
std::unique_ptr<Sink> make_wav_sink(std::unique_ptr<OutputFile> out);

// HDF5 (1.10 format, SWMR while recording): one group per board. Created
// (or refused when it exists) at once.
std::unique_ptr<Sink> make_hdf5_sink(const std::string& path, ExistingFile existing);

// The format a file name's extension names (.h5/.hdf5, .csv, .wav, .bin,
// any case), if any: the one rule for writing and for reading back.
std::optional<Format> format_from_extension(const std::string& path);

// A front end's own words in output_format()'s refusals.
struct FormatWords {
  std::string_view giveFormat{};     // how to name a format: "give -O hdf5|csv|wav|bin"
  std::string_view stdoutFormats{};  // after "; " when HDF5 or WAV names "-" (empty: nothing)
};
// The format of a recording to `path`: `name` (hdf5, csv, wav, bin), else
// the one `path`'s extension names; "-" (standard output) is bin unless
// named, and takes bin or CSV only. Throws Error(BadSetting) for a name
// that is none of those, a path whose extension tells nothing ("cannot tell
// the format of PATH from its extension; " + giveFormat) and HDF5 or WAV
// named for "-".
Format output_format(const std::string& name, const std::string& path, const FormatWords& words);
std::string_view format_name(Format f);

}  // namespace kavrix::acq
