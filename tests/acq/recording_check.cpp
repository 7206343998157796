/*
 * Loads stored recordings for the tests and judges them. read_h5 pulls one board's group into an
 * H5Board, whose codes, gaps and first index can then go to check_counter, which walks rows and
 * gaps together along one running index. read_end looks only at how a recording ended and picks
 * its parser from the file's extension. HDF5 ids sit in IdCloser objects, so an early return
 * closes what was opened, in reverse order. An HDF5 file that does not open is nullopt from
 * read_h5 and a text in parentheses from read_end.
 */
#include "recording_check.hpp"

#include <hdf5.h>
#include <sndfile.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

namespace kavrix::test {

namespace {

// Pairs an id with the close call of its own kind. HDF5 reports a failed open as a negative id,
// which is not closed. Build it in place: a copy would close the same id twice.
struct IdCloser {
  herr_t (*close)(hid_t);
  hid_t id;
  ~IdCloser() {
    if (id >= 0) close(id);
  }
};

template <class T>
bool read_2d(hid_t group, const char* name, hid_t memType, std::vector<T>& out, std::size_t& cols) {
  IdCloser d{H5Dclose, H5Dopen2(group, name, H5P_DEFAULT)};
  if (d.id < 0) return false;
  // Under SWMR the writer may have extended the dataset, so its metadata is reloaded before the
  // extent is taken.
  H5Drefresh(d.id);
  IdCloser space{H5Sclose, H5Dget_space(d.id)};
  hsize_t dims[2] = {0, 0};
  if (H5Sget_simple_extent_dims(space.id, dims, nullptr) != 2) return false;
  cols = dims[1];
  out.resize(dims[0] * dims[1]);
  // No rows is a success, and cols is already set: an empty gaps table of 0 x 3 still passes the
  // caller's check for three columns.
  if (out.empty()) return true;
  return H5Dread(d.id, memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()) >= 0;
}

template <class T>
T attr(hid_t group, const char* name, hid_t memType) {
  // A missing attribute gives zero, so the caller cannot tell it from a stored zero.
  T v{};
  IdCloser a{H5Aclose, H5Aopen(group, name, H5P_DEFAULT)};
  if (a.id >= 0) H5Aread(a.id, memType, &v);
  return v;
}

std::vector<std::string> text_attr(hid_t group, const char* name) {
  std::vector<std::string> out;
  IdCloser a{H5Aclose, H5Aopen(group, name, H5P_DEFAULT)};
  if (a.id < 0) return out;
  IdCloser space{H5Sclose, H5Aget_space(a.id)};
  // A scalar attribute has one point. The floor of one also covers an empty or failed count, which
  // then gives a single "" from the null pointer.
  const hssize_t n = std::max<hssize_t>(1, H5Sget_simple_extent_npoints(space.id));
  IdCloser type{H5Tclose, H5Tcopy(H5T_C_S1)};
  H5Tset_size(type.id, H5T_VARIABLE);
  H5Tset_cset(type.id, H5T_CSET_UTF8);
  std::vector<char*> ptrs(static_cast<std::size_t>(n), nullptr);
  if (H5Aread(a.id, type.id, ptrs.data()) < 0) return out;
  for (char* p : ptrs) out.emplace_back(p ? p : "");
  // HDF5 allocated each string during the read. They are freed only here, after the copies are
  // made.
  H5Dvlen_reclaim(type.id, space.id, H5P_DEFAULT, ptrs.data());
  return out;
}

// A fixed-length string, read as it is stored.
std::string fixed_text_attr(hid_t group, const char* name) {
  IdCloser a{H5Aclose, H5Aopen(group, name, H5P_DEFAULT)};
  if (a.id < 0) return {};
  IdCloser type{H5Tclose, H5Aget_type(a.id)};
  // The texts in parentheses stand in for the reason, so a failed comparison prints what was
  // wrong.
  if (H5Tget_class(type.id) != H5T_STRING || H5Tis_variable_str(type.id) > 0) return "(not a fixed-length string)";
  std::string text(H5Tget_size(type.id), '\0');
  if (H5Aread(a.id, type.id, text.data()) < 0) return "(unreadable)";
  // Padding is cut at the first NUL: "finished" in 16 bytes loses 8 of them. A text that fills its
  // size has no NUL, and npos keeps it whole.
  return text.substr(0, text.find('\0'));
}

}  // namespace

std::optional<H5Board> read_h5(const std::string& path, const std::string& serial, bool swmr) {
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  IdCloser fapl{H5Pclose, H5Pcreate(H5P_FILE_ACCESS)};
  H5Pset_libver_bounds(fapl.id, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
  IdCloser file{H5Fclose, H5Fopen(path.c_str(), H5F_ACC_RDONLY | (swmr ? H5F_ACC_SWMR_READ : 0), fapl.id)};
  if (file.id < 0) return std::nullopt;
  IdCloser g{H5Gclose, H5Gopen2(file.id, ("/" + serial).c_str(), H5P_DEFAULT)};
  if (g.id < 0) return std::nullopt;
  H5Board b;
  std::size_t cols = 0;
  // The three datasets are required in their shapes, else nullopt. The attributes below are not:
  // missing ones stay zero or empty.
  if (!read_2d(g.id, "codes", H5T_NATIVE_INT16, b.codes, b.cols)) return std::nullopt;
  std::vector<uint64_t> gaps;
  if (!read_2d(g.id, "gaps", H5T_NATIVE_UINT64, gaps, cols) || cols != 3) return std::nullopt;
  // The table is flat, so six values make two gaps. Writing i + 2 on the left avoids the wrap that
  // size() - 2 would have on an empty table.
  for (std::size_t i = 0; i + 2 < gaps.size(); i += 3) b.gaps.push_back({gaps[i], gaps[i + 1], gaps[i + 2]});
  if (!read_2d(g.id, "host_time", H5T_NATIVE_UINT64, b.hostTime, cols) || cols != 2) return std::nullopt;
  b.firstIndex = attr<uint64_t>(g.id, "first_index", H5T_NATIVE_UINT64);
  b.produced = attr<uint64_t>(g.id, "produced", H5T_NATIVE_UINT64);
  b.lostFifo = attr<uint64_t>(g.id, "lost_fifo", H5T_NATIVE_UINT64);
  b.lostRecorder = attr<uint64_t>(g.id, "lost_recorder", H5T_NATIVE_UINT64);
  b.lostTransport = attr<uint64_t>(g.id, "lost_transport", H5T_NATIVE_UINT64);
  b.complete = attr<uint64_t>(g.id, "complete", H5T_NATIVE_UINT64);
  b.rateHz = attr<double>(g.id, "rate_hz", H5T_NATIVE_DOUBLE);
  b.requested = attr<uint64_t>(g.id, "requested", H5T_NATIVE_UINT64);
  b.endReason = fixed_text_attr(g.id, "end_reason");
  {
    IdCloser d{H5Dclose, H5Dopen2(g.id, "codes", H5P_DEFAULT)};
    const auto units = text_attr(d.id, "units");
    b.codesUnits = units.empty() ? "" : units[0];
    b.codesVoltsPerCode = attr<double>(d.id, "volts_per_code", H5T_NATIVE_DOUBLE);
  }
  b.channels = text_attr(g.id, "channels");
  const auto serialText = text_attr(g.id, "serial");
  b.serial = serialText.empty() ? "" : serialText[0];
  const auto start = text_attr(g.id, "start_utc");
  b.startUtc = start.empty() ? "" : start[0];
  return b;
}

StoredEnd read_end(const std::string& path, bool during) {
  const std::string ext = std::filesystem::path(path).extension();
  if (ext == ".h5") {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    IdCloser fapl{H5Pclose, H5Pcreate(H5P_FILE_ACCESS)};
    H5Pset_libver_bounds(fapl.id, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
    IdCloser file{H5Fclose, H5Fopen(path.c_str(), H5F_ACC_RDONLY | (during ? H5F_ACC_SWMR_READ : 0), fapl.id)};
    if (file.id < 0) return {"(does not open)"};
    // The first board's group.
    char name[64] = {};
    // Index 0 in increasing name order, so "first" means first by name, not by creation.
    if (H5Lget_name_by_idx(file.id, ".", H5_INDEX_NAME, H5_ITER_INC, 0, name, sizeof name, H5P_DEFAULT) <= 0)
      return {"(no group)"};
    IdCloser grp{H5Gclose, H5Gopen2(file.id, name, H5P_DEFAULT)};
    if (grp.id < 0) return {"(no group)"};
    return {fixed_text_attr(grp.id, "end_reason"), attr<uint64_t>(grp.id, "requested", H5T_NATIVE_UINT64),
            attr<uint64_t>(grp.id, "complete", H5T_NATIVE_UINT64) != 0};
  }
  if (ext == ".bin") {
    try {
      const auto j = nlohmann::json::parse(std::ifstream(path + ".json"));
      // at() throws on a missing key, and a missing or broken sidecar fails in parse(). Both end
      // as the text below.
      return {j.at("end_reason"), j.at("requested"), j.at("complete") == 1};
    } catch (const nlohmann::json::exception& e) {
      return {std::string("(sidecar: ") + e.what() + ")"};
    }
  }
  if (ext == ".wav") {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return {"(does not open)"};
    const char* title = sf_get_string(f, SF_STR_TITLE);
    // The title belongs to the open handle, so it is copied before sf_close.
    const std::string text = title ? title : "";
    sf_close(f);
    if (text.empty()) return {};
    unsigned long long requested = 0;
    char reason[32] = {};
    // "end_reason=finished requested=105" gives both fields. %31s leaves room for the NUL in
    // reason[32].
    if (std::sscanf(text.c_str(), "end_reason=%31s requested=%llu", reason, &requested) != 2) return {"(" + text + ")"};
    return {reason, requested, true};
  }
  std::ostringstream read;
  read << std::ifstream(path).rdbuf();
  const std::string text = read.str();
  // The first line of KEY (the opening block's requested), "" when none.
  const auto value = [&](const std::string& key) {
    // The leading newline ties the key to the start of a line, so a key on the file's very first
    // line is not found.
    const std::string at = "\n# " + key + ": ";
    const auto k = text.find(at);
    if (k == std::string::npos) return std::string();
    const auto from = k + at.size();
    return text.substr(from, text.find('\n', from) - from);
  };
  const std::string requested = value("requested");
  // The newline is part of the test: a file cut one byte short counts as incomplete.
  return {value("end_reason"), requested.empty() ? 0 : std::stoull(requested), text.ends_with("\n# complete: 1\n")};
}

std::ostream& operator<<(std::ostream& o, const StoredEnd& e) {
  return o << "{end_reason \"" << e.endReason << "\", requested " << e.requested << ", complete " << e.complete << "}";
}

std::string check_counter(const std::vector<int16_t>& codes, std::size_t cols, std::size_t col, uint64_t first,
                          const std::vector<Gap>& gaps) {
  if (cols == 0) return "no columns";
  const std::size_t rows = codes.size() / cols;
  // With first 10 and a gap of 2 at 11, rows holding 5, 8 and 9 get indexes 10, 13 and 14, and
  // each difference is 65531, that is -5 modulo 65536.
  uint64_t index = first;
  std::size_t g = 0;
  std::optional<uint16_t> offset;
  for (std::size_t r = 0; r < rows; ++r) {
    while (g < gaps.size() && gaps[g].first == index) index += gaps[g++].count;
    if (g < gaps.size() && gaps[g].first < index) return "gap " + std::to_string(g) + " overlaps stored rows";
    // Taken modulo 65536, so neither a wrap of the 16-bit counter nor a negative code breaks the
    // constant.
    const uint16_t diff = static_cast<uint16_t>(static_cast<uint16_t>(codes[r * cols + col]) - index);
    // The first row sets the constant, so a counter that started anywhere is accepted.
    if (!offset) offset = diff;
    if (diff != *offset)
      return "row " + std::to_string(r) + " (index " + std::to_string(index) + ") holds counter " +
             std::to_string(static_cast<uint16_t>(codes[r * cols + col]));
    ++index;
  }
  // Holes after the last stored row are fine; holes before it were consumed.
  for (; g < gaps.size(); ++g) {
    if (gaps[g].first != index) return "gap " + std::to_string(g) + " does not follow the rows";
    index += gaps[g].count;
  }
  return {};
}

}  // namespace kavrix::test
