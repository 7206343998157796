// The file writers, one per format. Each takes an OutputFile opened by the
// caller (so that "file exists" is decided before sampling starts).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kavrix/acq/sink.hpp"

namespace kavrix::acq {

// CSV: '#' metadata lines, "index,time_s,AN1,...", volts with six decimals
// (codes when `raw`), "# gap first=I count=N cause=C" at each hole. One board.
std::unique_ptr<Sink> make_csv_sink(std::unique_ptr<OutputFile> out, bool raw);

// Interleaved little-endian int16 of the stored channels. The sidecar
// PATH.json (attributes, gaps, host times) is rewritten atomically at each
// flush when PATH is a regular file; otherwise holes go to stderr as
// "gap first=I count=N cause=C" lines. One board.
std::unique_ptr<Sink> make_bin_sink(std::unique_ptr<OutputFile> out);

// WAV through libsndfile: PCM int16 at the rate rounded to an integer, RF64
// once past 4 GiB, holes zero-filled. One board; never standard output.
std::unique_ptr<Sink> make_wav_sink(std::unique_ptr<OutputFile> out);

// HDF5 (1.10 format, SWMR while recording): one group per board. Created
// (or refused when it exists) at once.
std::unique_ptr<Sink> make_hdf5_sink(const std::string& path, bool overwrite);

// The format a file name's extension names, if any.
bool format_from_extension(const std::string& path, Format& format);
// The format `name` names (hdf5, csv, wav, bin), or with no name the one
// `path`'s extension names; none when neither tells. Throws
// Error(BadSetting) for a name that is none of those.
std::optional<Format> choose_format(const std::string& name, const std::string& path);
std::string_view format_name(Format f);

}  // namespace kavrix::acq
