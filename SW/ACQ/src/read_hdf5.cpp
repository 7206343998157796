// HDF5 read back. The file opens plainly; only a file that says it is being
// written (or was, by a writer that was killed) opens as a SWMR reader, with
// HDF5's metadata retries and our own bounded, because on a damaged file
// those retries are what would keep a load going for minutes. Nothing is
// read from outside the file (external storage, virtual datasets, links to
// other files), and no extent is believed beyond what the file could hold.
#include <hdf5.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <thread>

#include "hdf5_quiet.hpp"
#include "read_formats.hpp"

namespace kavrix::acq::detail {

namespace {

// HDF5's own retries of a metadata read that fails its checksum, in SWMR
// reading (its default is 100 per read), and how long we try to open a
// file that is being written before giving up.
constexpr unsigned kSwmrReadAttempts = 4;
constexpr auto kSwmrOpenFor = std::chrono::seconds(2);
constexpr auto kSwmrOpenPause = std::chrono::milliseconds(100);

class Id {
 public:
  Id(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  ~Id() {
    if (id_ >= 0) close_(id_);
  }
  Id(Id&& o) noexcept : id_(o.id_), close_(o.close_) { o.id_ = H5I_INVALID_HID; }
  Id(const Id&) = delete;
  Id& operator=(const Id&) = delete;
  hid_t get() const { return id_; }
  bool valid() const { return id_ >= 0; }

 private:
  hid_t id_;
  herr_t (*close_)(hid_t);
};

// The calling thread's HDF5 error stack, one description a line.
std::string error_stack() {
  std::string all;
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_DOWNWARD,
      [](unsigned, const H5E_error2_t* e, void* out) -> herr_t {
        if (e && e->desc) *static_cast<std::string*>(out) += std::string(e->desc) + "\n";
        return 0;
      },
      &all);
  return all;
}

struct OpenFile {
  Id file;
  bool swmr;  // opened as a SWMR reader: the file says it is being written
};

OpenFile open_file(const std::string& path) {
  const hid_t plain = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (plain >= 0) return {Id(plain, H5Fclose), false};
  const std::string why = error_stack();
  const std::string fix = "; run `h5clear -s --increment " + path + "` to make it readable, then load it again";
  if (why.find("already open for write") != std::string::npos) {
    Id fapl(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
    if (!fapl.valid() || H5Pset_metadata_read_attempts(fapl.get(), kSwmrReadAttempts) < 0)
      unreadable(path, "HDF5 cannot set up a reader");
    // A writer that is still making the file switches it to SWMR shortly.
    const auto deadline = std::chrono::steady_clock::now() + kSwmrOpenFor;
    for (;;) {
      const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDONLY | H5F_ACC_SWMR_READ, fapl.get());
      if (f >= 0) return {Id(f, H5Fclose), true};
      if (std::chrono::steady_clock::now() + kSwmrOpenPause > deadline) break;
      std::this_thread::sleep_for(kSwmrOpenPause);
    }
    unreadable(path, "its writer did not close it, and it does not open as it was left" + fix);
  }
  if (why.find("truncated file") != std::string::npos) unreadable(path, "it is shorter than it says" + fix);
  if (why.find("unable to lock file") != std::string::npos)
    unreadable(path, "another program holds it open for writing; load it once that program has closed it");
  unreadable(path, "not an HDF5 file that opens");
}

// `name` in `loc` is a hard link: an object of this file, not a soft or
// external link that would lead elsewhere.
void require_hard_link(const std::string& path, hid_t loc, const std::string& name, const std::string& what) {
  if (H5Lexists(loc, name.c_str(), H5P_DEFAULT) <= 0) unreadable(path, "it has no " + what);
  H5L_info_t info{};
  if (H5Lget_info(loc, name.c_str(), &info, H5P_DEFAULT) < 0) unreadable(path, "its " + what + " does not open");
  if (info.type != H5L_TYPE_HARD) unreadable(path, "its " + what + " is a link, which may lead outside the file");
}

struct Context {
  const std::string& path;
  uint64_t fileBytes;
  bool swmr;
};

// A two-dimensional integer dataset of `cols` columns (`minCols` to
// `maxCols`), its rows checked against the file's size before anything is
// sized from them, read as `memType`. Returns the columns.
template <class T>
std::size_t read_2d(const Context& c, hid_t group, const char* name, hid_t memType, hsize_t minCols, hsize_t maxCols,
                    std::vector<T>& out) {
  const std::string what = std::string("dataset ") + name;
  require_hard_link(c.path, group, name, what);
  Id d(H5Dopen2(group, name, H5P_DEFAULT), H5Dclose);
  if (!d.valid()) unreadable(c.path, "its " + what + " does not open");
  if (c.swmr) H5Drefresh(d.get());  // up to the writer's last flush
  Id dcpl(H5Dget_create_plist(d.get()), H5Pclose);
  if (!dcpl.valid()) unreadable(c.path, "its " + what + " does not open");
  const H5D_layout_t layout = H5Pget_layout(dcpl.get());
  if (layout == H5D_VIRTUAL) unreadable(c.path, "its " + what + " is virtual: its data would come from other files");
  if (H5Pget_external_count(dcpl.get()) != 0)
    unreadable(c.path, "its " + what + " keeps its data in other files (external storage)");
  Id type(H5Dget_type(d.get()), H5Tclose);
  if (!type.valid() || H5Tget_class(type.get()) != H5T_INTEGER) unreadable(c.path, "its " + what + " is not of integers");
  Id space(H5Dget_space(d.get()), H5Sclose);
  hsize_t dims[2] = {0, 0};
  if (H5Sget_simple_extent_ndims(space.get()) != 2 || H5Sget_simple_extent_dims(space.get(), dims, nullptr) != 2)
    unreadable(c.path, "its " + what + " is not two-dimensional");
  if (dims[1] < minCols || dims[1] > maxCols)
    unreadable(c.path, "its " + what + " has " + std::to_string(dims[1]) + " columns");
  // The writer stores every row uncompressed: no more rows than the file's
  // bytes could hold.
  const uint64_t rowBytes = dims[1] * sizeof(T);
  if (dims[0] > c.fileBytes / rowBytes)
    unreadable(c.path, "its " + what + " claims " + std::to_string(dims[0]) + " rows, more than the file's " +
                           std::to_string(c.fileBytes) + " bytes hold");
  // Rows past the stored chunks would read as zeros that no board gave.
  if (H5Pget_nfilters(dcpl.get()) == 0 && H5Dget_storage_size(d.get()) < dims[0] * rowBytes) {
    if (!c.swmr || layout != H5D_CHUNKED)
      unreadable(c.path, "its " + what + " claims " + std::to_string(dims[0]) + " rows but stores fewer");
    hsize_t chunk[2] = {0, 0};
    if (H5Pget_chunk(dcpl.get(), 2, chunk) != 2 || chunk[0] == 0) unreadable(c.path, "its " + what + " has no chunks");
    // A killed writer: the rows up to the first chunk it did not store.
    hsize_t stored = 0;
    for (hsize_t bytes = 0; stored < dims[0]; stored += chunk[0]) {
      const hsize_t offset[2] = {stored, 0};
      if (H5Dget_chunk_storage_size(d.get(), offset, &bytes) < 0 || bytes == 0) break;
    }
    dims[0] = std::min(dims[0], stored);
    if (H5Sset_extent_simple(space.get(), 2, dims, nullptr) < 0) unreadable(c.path, "its " + what + " does not read");
  }
  out.resize(static_cast<std::size_t>(dims[0] * dims[1]));
  if (!out.empty()) {
    Id mem(H5Screate_simple(2, dims, nullptr), H5Sclose);
    const hsize_t start[2] = {0, 0};
    if (H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, start, nullptr, dims, nullptr) < 0 ||
        H5Dread(d.get(), memType, mem.get(), space.get(), H5P_DEFAULT, out.data()) < 0)
      unreadable(c.path, "reading its " + what + " failed");
  }
  return static_cast<std::size_t>(dims[1]);
}

// One number, or `otherwise` when the attribute is absent.
template <class T>
T number_attr(const std::string& path, hid_t group, const char* name, hid_t memType, T otherwise) {
  if (H5Aexists(group, name) <= 0) return otherwise;
  Id a(H5Aopen(group, name, H5P_DEFAULT), H5Aclose);
  Id space(H5Aget_space(a.get()), H5Sclose);
  Id type(H5Aget_type(a.get()), H5Tclose);
  const H5T_class_t cls = type.valid() ? H5Tget_class(type.get()) : H5T_NO_CLASS;
  T v = otherwise;
  if (!space.valid() || H5Sget_simple_extent_npoints(space.get()) != 1 || (cls != H5T_INTEGER && cls != H5T_FLOAT) ||
      H5Aread(a.get(), memType, &v) < 0)
    unreadable(path, std::string("its attribute ") + name + " is not one number");
  return v;
}

double non_negative_attr(const std::string& path, hid_t group, const char* name) {
  const double v = number_attr<double>(path, group, name, H5T_NATIVE_DOUBLE, 0);
  if (!std::isfinite(v) || v < 0) unreadable(path, std::string("its attribute ") + name + " is not a number of 0 or more");
  return v;
}

// Up to `most` strings, variable-length or fixed-length (padding and
// anything after a NUL left out); none when the attribute is absent.
std::vector<std::string> text_attr(const std::string& path, hid_t group, const char* name, hssize_t most) {
  std::vector<std::string> out;
  if (H5Aexists(group, name) <= 0) return out;
  const std::string what = std::string("its attribute ") + name;
  Id a(H5Aopen(group, name, H5P_DEFAULT), H5Aclose);
  Id space(H5Aget_space(a.get()), H5Sclose);
  Id type(H5Aget_type(a.get()), H5Tclose);
  const hssize_t n = space.valid() ? H5Sget_simple_extent_npoints(space.get()) : -1;
  if (n < 1 || n > most || !type.valid() || H5Tget_class(type.get()) != H5T_STRING)
    unreadable(path, what + " is not " + (most == 1 ? "a text" : "a list of texts"));
  const auto count = static_cast<std::size_t>(n);
  if (H5Tis_variable_str(type.get()) > 0) {
    Id mem(H5Tcopy(H5T_C_S1), H5Tclose);
    H5Tset_size(mem.get(), H5T_VARIABLE);
    H5Tset_cset(mem.get(), H5Tget_cset(type.get()));
    std::vector<char*> ptrs(count, nullptr);
    if (H5Aread(a.get(), mem.get(), ptrs.data()) < 0) unreadable(path, what + " does not read");
    for (char* p : ptrs) out.emplace_back(p ? p : "");
    H5Dvlen_reclaim(mem.get(), space.get(), H5P_DEFAULT, ptrs.data());
    return out;
  }
  const std::size_t size = H5Tget_size(type.get());
  if (size == 0 || size > 4096) unreadable(path, what + " is not a text");
  std::vector<char> bytes(count * size);
  if (H5Aread(a.get(), type.get(), bytes.data()) < 0) unreadable(path, what + " does not read");
  for (std::size_t i = 0; i < count; ++i) {
    std::string s(bytes.data() + i * size, size);
    s.resize(std::min(s.find('\0'), s.size()));
    s.erase(s.find_last_not_of(' ') + 1);
    out.push_back(std::move(s));
  }
  return out;
}

// The root's links, at most as many as a file of boards would hold.
std::vector<std::string> group_names(hid_t file) {
  constexpr hsize_t kMostBoards = 1024;
  std::vector<std::string> names;
  H5G_info_t info{};
  if (H5Gget_info(file, &info) < 0) return names;
  for (hsize_t i = 0; i < std::min(info.nlinks, kMostBoards); ++i) {
    const ssize_t n = H5Lget_name_by_idx(file, ".", H5_INDEX_NAME, H5_ITER_INC, i, nullptr, 0, H5P_DEFAULT);
    if (n <= 0 || n > 255) break;
    std::string name(static_cast<std::size_t>(n) + 1, '\0');
    if (H5Lget_name_by_idx(file, ".", H5_INDEX_NAME, H5_ITER_INC, i, name.data(), name.size(), H5P_DEFAULT) != n) break;
    name.resize(static_cast<std::size_t>(n));
    names.push_back(name);
  }
  return names;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ", ") + printable(x);
  return s;
}

bool same_serial(const std::string& a, const std::string& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
  });
}

}  // namespace

ReadBack read_hdf5(const std::string& path, const std::string& wanted) {
  hdf5_quiet_this_thread();  // failures become our messages, not HDF5's stack on stderr
  const uint64_t fileBytes = require_regular(path, path, "not an HDF5 file that opens (it does not exist)");
  OpenFile f = open_file(path);
  const Context c{path, fileBytes, f.swmr};
  const std::vector<std::string> names = group_names(f.file.get());
  if (names.empty()) unreadable(path, "it holds no board");
  std::string serial;
  if (wanted.empty()) {
    if (names.size() != 1)
      throw Error(ErrorKind::BadSetting, path + " holds boards " + joined(names) + "; choose one by its serial");
    serial = names[0];
  } else {
    const auto it = std::find_if(names.begin(), names.end(), [&](const std::string& n) { return same_serial(n, wanted); });
    if (it == names.end())
      throw Error(ErrorKind::BadSetting, path + " holds no board " + printable(wanted) + " (it holds " + joined(names) + ")");
    serial = *it;
  }
  require_hard_link(path, f.file.get(), serial, "group " + in_quotes(serial));
  Id g(H5Gopen2(f.file.get(), serial.c_str(), H5P_DEFAULT), H5Gclose);
  if (!g.valid()) unreadable(path, "its group " + in_quotes(serial) + " does not open");
  ReadBack r;
  r.serial = serial;
  const std::size_t cols = read_2d(c, g.get(), "codes", H5T_NATIVE_INT16, 1, kChannels, r.codes);
  std::vector<uint64_t> gaps;
  read_2d(c, g.get(), "gaps", H5T_NATIVE_UINT64, 3, 3, gaps);
  for (std::size_t i = 0; i + 2 < gaps.size(); i += 3) r.gaps.push_back({gaps[i], gaps[i + 1], cause_of(gaps[i + 2])});
  r.firstIndex = number_attr<uint64_t>(path, g.get(), "first_index", H5T_NATIVE_UINT64, 0);
  r.rateHz = non_negative_attr(path, g.get(), "rate_hz");
  r.voltsPerCode = non_negative_attr(path, g.get(), "volts_per_code");
  r.complete = number_attr<uint64_t>(path, g.get(), "complete", H5T_NATIVE_UINT64, 0) != 0;
  r.requested = number_attr<uint64_t>(path, g.get(), "requested", H5T_NATIVE_UINT64, 0);
  const auto end = text_attr(path, g.get(), "end_reason", 1);
  r.endReason = end.empty() ? "" : end[0];
  if (!r.endReason.empty() && !end_reason_word(r.endReason))
    unreadable(path, "its end_reason " + in_quotes(r.endReason) + " is not one a writer gives");
  r.channels = text_attr(path, g.get(), "channels", kChannels);
  const auto start = text_attr(path, g.get(), "start_utc", 1);
  r.startUtc = start.empty() ? "" : start[0];
  r.rows = r.codes.size() / cols;
  if (r.channels.size() != cols) unreadable(path, "its channels do not match its columns");
  return r;
}

}  // namespace kavrix::acq::detail
