/*
 * Settles the output format: an explicit name wins, then the path's extension, and standard output
 * without a name gets bin. The format is checked against standard output last, after any default
 * is applied. Names are spelled out in both output_format and format_name, which must agree.
 */
#include <cctype>

#include "kavrix/acq/error.hpp"
#include "kavrix/acq/formats.hpp"

namespace kavrix::acq {

std::optional<Format> format_from_extension(const std::string& path) {
  const auto dot = path.rfind('.');
  // A slash after the last dot means the dot is in a directory name: "runs.v2/take" has no
  // extension.
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return std::nullopt;
  std::string ext = path.substr(dot + 1);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "h5" || ext == "hdf5") return Format::Hdf5;
  if (ext == "csv") return Format::Csv;
  if (ext == "wav") return Format::Wav;
  if (ext == "bin") return Format::Bin;
  return std::nullopt;
}

Format output_format(const std::string& name, const std::string& path, const FormatWords& words) {
  std::optional<Format> f;
  // Matched exactly, unlike extensions: "CSV" is refused here, while "take.CSV" is taken as csv.
  if (name == "hdf5") f = Format::Hdf5;
  else if (name == "csv") f = Format::Csv;
  else if (name == "wav") f = Format::Wav;
  else if (name == "bin") f = Format::Bin;
  else if (!name.empty()) throw Error(ErrorKind::BadSetting, "format " + name + " is not one of hdf5, csv, wav, bin");
  const bool toStdout = path == "-";
  if (!f && !toStdout) f = format_from_extension(path);
  if (!f && !toStdout)
    throw Error(ErrorKind::BadSetting,
                "cannot tell the format of " + path + " from its extension; " + std::string(words.giveFormat));
  // Only standard output can arrive here without a format, as the check above threw for other
  // paths.
  const Format chosen = f.value_or(Format::Bin);
  if (toStdout && (chosen == Format::Hdf5 || chosen == Format::Wav)) {
    std::string line = std::string(format_name(chosen)) + " cannot go to standard output";
    if (!words.stdoutFormats.empty()) line += "; " + std::string(words.stdoutFormats);
    throw Error(ErrorKind::BadSetting, line);
  }
  return chosen;
}

std::string_view format_name(Format f) {
  switch (f) {
    case Format::Hdf5: return "hdf5";
    case Format::Csv: return "csv";
    case Format::Wav: return "wav";
    case Format::Bin: return "bin";
  }
  return "?";
}

}  // namespace kavrix::acq
