#include "kavrix/acq/recording_reader.hpp"

#include <hdf5.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "hdf5_quiet.hpp"
#include "kavrix/acq/error.hpp"
#include "kavrix/acq/boards.hpp"

namespace kavrix::acq {

namespace {

[[noreturn]] void unreadable(const std::string& path, const std::string& why) {
  throw Error(ErrorKind::Output, "cannot load " + path + ": " + why);
}

LossCause cause_of(uint64_t code) {
  return code < static_cast<uint64_t>(kLossCauses) ? static_cast<LossCause>(code) : LossCause::Transport;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// ---- HDF5 ----

class Id {
 public:
  Id(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  ~Id() {
    if (id_ >= 0) close_(id_);
  }
  Id(const Id&) = delete;
  Id& operator=(const Id&) = delete;
  hid_t get() const { return id_; }
  bool valid() const { return id_ >= 0; }

 private:
  hid_t id_;
  herr_t (*close_)(hid_t);
};

template <class T>
std::size_t read_2d(const std::string& path, hid_t group, const char* name, hid_t memType, std::vector<T>& out) {
  Id d(H5Dopen2(group, name, H5P_DEFAULT), H5Dclose);
  if (!d.valid()) unreadable(path, std::string("no dataset ") + name);
  H5Drefresh(d.get());  // a file still being written: up to its last flush
  Id space(H5Dget_space(d.get()), H5Sclose);
  hsize_t dims[2] = {0, 0};
  if (H5Sget_simple_extent_ndims(space.get()) != 2 || H5Sget_simple_extent_dims(space.get(), dims, nullptr) != 2)
    unreadable(path, std::string("dataset ") + name + " is not two-dimensional");
  out.resize(static_cast<std::size_t>(dims[0] * dims[1]));
  if (!out.empty() && H5Dread(d.get(), memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()) < 0)
    unreadable(path, std::string("reading dataset ") + name);
  return static_cast<std::size_t>(dims[1]);
}

template <class T>
T number_attr(hid_t group, const char* name, hid_t memType, T otherwise) {
  Id a(H5Aopen(group, name, H5P_DEFAULT), H5Aclose);
  T v = otherwise;
  if (a.valid() && H5Aread(a.get(), memType, &v) < 0) v = otherwise;
  return v;
}

std::vector<std::string> text_attr(hid_t group, const char* name) {
  std::vector<std::string> out;
  Id a(H5Aopen(group, name, H5P_DEFAULT), H5Aclose);
  if (!a.valid()) return out;
  Id space(H5Aget_space(a.get()), H5Sclose);
  const hssize_t n = std::max<hssize_t>(1, H5Sget_simple_extent_npoints(space.get()));
  Id type(H5Tcopy(H5T_C_S1), H5Tclose);
  H5Tset_size(type.get(), H5T_VARIABLE);
  H5Tset_cset(type.get(), H5T_CSET_UTF8);
  std::vector<char*> ptrs(static_cast<std::size_t>(n), nullptr);
  if (H5Aread(a.get(), type.get(), ptrs.data()) < 0) return out;
  for (char* p : ptrs) out.emplace_back(p ? p : "");
  H5Dvlen_reclaim(type.get(), space.get(), H5P_DEFAULT, ptrs.data());
  return out;
}

std::vector<std::string> group_names(hid_t file) {
  std::vector<std::string> names;
  H5G_info_t info{};
  if (H5Gget_info(file, &info) < 0) return names;
  for (hsize_t i = 0; i < info.nlinks; ++i) {
    const ssize_t n = H5Lget_name_by_idx(file, ".", H5_INDEX_NAME, H5_ITER_INC, i, nullptr, 0, H5P_DEFAULT);
    if (n < 0) continue;
    std::string name(static_cast<std::size_t>(n) + 1, '\0');
    H5Lget_name_by_idx(file, ".", H5_INDEX_NAME, H5_ITER_INC, i, name.data(), name.size(), H5P_DEFAULT);
    name.resize(static_cast<std::size_t>(n));
    names.push_back(name);
  }
  return names;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
  return s;
}

ReadBack read_hdf5(const std::string& path, const std::string& wanted) {
  hdf5_quiet_this_thread();  // failures become our messages, not HDF5's stack on stderr
  Id fapl(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
  H5Pset_libver_bounds(fapl.get(), H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
  // A SWMR reader also opens a file whose recording was killed.
  hid_t id = H5Fopen(path.c_str(), H5F_ACC_RDONLY | H5F_ACC_SWMR_READ, fapl.get());
  if (id < 0) id = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);  // an older file without SWMR
  Id file(id, H5Fclose);
  if (!file.valid()) unreadable(path, "not an HDF5 file that opens");
  const std::vector<std::string> names = group_names(file.get());
  std::string serial = upper_serial(wanted);
  if (serial.empty()) {
    if (names.size() != 1)
      throw Error(ErrorKind::BadSetting, path + " holds boards " + joined(names) + "; choose one by its serial");
    serial = names[0];
  }
  if (std::find(names.begin(), names.end(), serial) == names.end())
    throw Error(ErrorKind::BadSetting, path + " holds no board " + serial + " (it holds " + joined(names) + ")");
  Id g(H5Gopen2(file.get(), ("/" + serial).c_str(), H5P_DEFAULT), H5Gclose);
  if (!g.valid()) unreadable(path, "group " + serial + " does not open");
  ReadBack r;
  r.serial = serial;
  const std::size_t cols = read_2d(path, g.get(), "codes", H5T_NATIVE_INT16, r.codes);
  std::vector<uint64_t> gaps;
  if (read_2d(path, g.get(), "gaps", H5T_NATIVE_UINT64, gaps) != 3) unreadable(path, "its gaps are not rows of three");
  for (std::size_t i = 0; i + 2 < gaps.size(); i += 3) r.gaps.push_back({gaps[i], gaps[i + 1], cause_of(gaps[i + 2])});
  r.firstIndex = number_attr<uint64_t>(g.get(), "first_index", H5T_NATIVE_UINT64, 0);
  r.rateHz = number_attr<double>(g.get(), "rate_hz", H5T_NATIVE_DOUBLE, 0);
  r.voltsPerCode = number_attr<double>(g.get(), "volts_per_code", H5T_NATIVE_DOUBLE, 0);
  r.complete = number_attr<uint64_t>(g.get(), "complete", H5T_NATIVE_UINT64, 0) != 0;
  r.channels = text_attr(g.get(), "channels");
  const auto start = text_attr(g.get(), "start_utc");
  r.startUtc = start.empty() ? "" : start[0];
  r.rows = cols ? r.codes.size() / cols : 0;
  if (r.channels.size() != cols) unreadable(path, "its channels do not match its columns");
  return r;
}

// ---- bin + PATH.json ----

ReadBack read_bin(const std::string& path) {
  const std::string side = path + ".json";
  std::ifstream meta(side);
  if (!meta) unreadable(path, "its metadata " + side + " is missing (a recording to a pipe has none)");
  ReadBack r;
  try {
    const nlohmann::json j = nlohmann::json::parse(meta);
    r.serial = j.at("serial").get<std::string>();
    r.firstIndex = j.at("first_index").get<uint64_t>();
    r.rateHz = j.at("rate_hz").get<double>();
    r.voltsPerCode = j.at("volts_per_code").get<double>();
    r.channels = j.at("channels").get<std::vector<std::string>>();
    r.startUtc = j.value("start_utc", "");
    r.complete = j.value("complete", 0) != 0;
    for (const auto& g : j.at("gaps"))
      r.gaps.push_back({g.at(0).get<uint64_t>(), g.at(1).get<uint64_t>(), cause_of(g.at(2).get<uint64_t>())});
  } catch (const nlohmann::json::exception& e) {
    unreadable(path, side + " is not the recorder's metadata (" + e.what() + ")");
  }
  if (r.channels.empty()) unreadable(path, side + " names no channel");
  std::ifstream in(path, std::ios::binary);
  if (!in) unreadable(path, "it does not open");
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  r.rows = bytes.size() / 2 / r.channels.size();  // a torn last row (killed writer) is left out
  r.codes.resize(r.rows * r.channels.size());
  for (std::size_t i = 0; i < r.codes.size(); ++i)  // little-endian on every host
    r.codes[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
  return r;
}

// ---- CSV ----

ReadBack read_csv(const std::string& path) {
  std::ifstream in(path);
  if (!in) unreadable(path, "it does not open");
  ReadBack r;
  std::vector<std::string> header;
  std::string line, units;
  std::size_t cols = 0;
  while (std::getline(in, line)) {
    if (line.rfind("# gap ", 0) == 0) {
      std::istringstream fields(line.substr(6));
      std::string kv;
      Loss l{0, 0, LossCause::Fifo};
      while (fields >> kv) {
        const auto eq = kv.find('=');
        const std::string key = kv.substr(0, eq), value = eq == std::string::npos ? "" : kv.substr(eq + 1);
        if (key == "first") l.first = std::strtoull(value.c_str(), nullptr, 10);
        else if (key == "count") l.count = std::strtoull(value.c_str(), nullptr, 10);
        else if (key == "cause") l.cause = value == "recorder" ? LossCause::Recorder : value == "transport" ? LossCause::Transport : LossCause::Fifo;
      }
      r.gaps.push_back(l);
    } else if (line.rfind("#", 0) == 0) {
      const auto colon = line.find(": ");
      if (colon == std::string::npos) continue;
      const std::string key = line.substr(1, colon - 1);
      const std::string value = line.substr(colon + 2);
      auto trimmed = key;
      trimmed.erase(0, trimmed.find_first_not_of(' '));
      if (trimmed == "serial") r.serial = value;
      else if (trimmed == "first_index") r.firstIndex = std::strtoull(value.c_str(), nullptr, 10);
      else if (trimmed == "rate_hz") r.rateHz = std::strtod(value.c_str(), nullptr);
      else if (trimmed == "volts_per_code") r.voltsPerCode = std::strtod(value.c_str(), nullptr);
      else if (trimmed == "units") units = value;
      else if (trimmed == "start_utc") r.startUtc = value;
    } else if (header.empty()) {
      std::istringstream fields(line);
      for (std::string f; std::getline(fields, f, ',');) header.push_back(f);
      if (header.size() < 3 || header[0] != "index" || header[1] != "time_s")
        unreadable(path, "not a kavrix CSV recording (no index,time_s header)");
      r.channels.assign(header.begin() + 2, header.end());
      cols = r.channels.size();
      r.hasCodes = units == "code";
    } else if (!line.empty()) {
      const char* p = line.c_str();
      char* end = nullptr;
      r.index.push_back(std::strtoull(p, &end, 10));
      p = std::strchr(end, ',');
      if (p) p = std::strchr(p + 1, ',');  // past time_s
      for (std::size_t c = 0; c < cols; ++c) {
        if (!p) unreadable(path, "row " + std::to_string(r.index.size()) + " has too few columns");
        const double v = std::strtod(p + 1, &end);
        if (r.hasCodes) r.codes.push_back(static_cast<int16_t>(v));
        else r.volts.push_back(v);
        p = std::strchr(end, ',');
      }
    }
  }
  if (header.empty()) unreadable(path, "not a kavrix CSV recording (no index,time_s header)");
  r.rows = r.index.size();
  return r;
}

}  // namespace

std::vector<uint64_t> row_indexes(uint64_t firstIndex, std::size_t rows, std::vector<Loss> gaps) {
  std::sort(gaps.begin(), gaps.end(), [](const Loss& a, const Loss& b) { return a.first < b.first; });
  std::vector<uint64_t> index(rows);
  uint64_t lostBefore = 0;
  std::size_t g = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    // A hole counts from the row that would have held its first index.
    while (g < gaps.size() && gaps[g].first <= firstIndex + r + lostBefore) lostBefore += gaps[g++].count;
    index[r] = firstIndex + r + lostBefore;
  }
  return index;
}

ReadBack read_recording(const std::string& path, const std::string& serial) {
  const auto dot = path.rfind('.');
  const auto slash = path.rfind('/');
  const std::string ext = dot == std::string::npos || (slash != std::string::npos && dot < slash) ? "" : lower(path.substr(dot));
  if (ext == ".wav")
    throw Error(ErrorKind::BadSetting, "cannot load " + path +
                                           ": WAV zero-fills its holes, so its gaps cannot be given back; "
                                           "record to .h5, .bin or .csv (or read the WAV as audio)");
  if (ext != ".h5" && ext != ".hdf5" && ext != ".bin" && ext != ".csv")
    throw Error(ErrorKind::BadSetting, "cannot load " + path + ": only .h5, .bin and .csv recordings are read");
  ReadBack r = ext == ".bin" ? read_bin(path) : ext == ".csv" ? read_csv(path) : read_hdf5(path, serial);
  if (ext != ".csv") r.index = row_indexes(r.firstIndex, r.rows, r.gaps);
  std::sort(r.gaps.begin(), r.gaps.end(), [](const Loss& a, const Loss& b) { return a.first < b.first; });
  return r;
}

}  // namespace kavrix::acq
