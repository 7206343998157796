#include <cctype>

#include "kavrix/acq/error.hpp"
#include "kavrix/acq/formats.hpp"

namespace kavrix::acq {

bool format_from_extension(const std::string& path, Format& format) {
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return false;
  std::string ext = path.substr(dot + 1);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "h5" || ext == "hdf5") format = Format::Hdf5;
  else if (ext == "csv") format = Format::Csv;
  else if (ext == "wav") format = Format::Wav;
  else if (ext == "bin") format = Format::Bin;
  else return false;
  return true;
}

std::optional<Format> choose_format(const std::string& name, const std::string& path) {
  Format f = Format::Bin;
  if (name == "hdf5") return Format::Hdf5;
  if (name == "csv") return Format::Csv;
  if (name == "wav") return Format::Wav;
  if (name == "bin") return Format::Bin;
  if (!name.empty()) throw Error(ErrorKind::BadSetting, "format " + name + " is not one of hdf5, csv, wav, bin");
  if (path != "-" && format_from_extension(path, f)) return f;
  return std::nullopt;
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
