// HDF5 writer. The file is made in the 1.10 format and switched to SWMR
// writing once its groups, datasets and attributes exist: from then on only
// datasets grow, and what was flushed stays readable if the process dies.
// The totals, complete=1 and the end_reason (created empty with the file)
// are written after the file is reopened at the end. Every call the HDF5
// writers of a process make holds one mutex of theirs; the library, built
// thread-safe, also serialises each call itself (the readers' among them).
//
// A dataset's extent grows only as far as a write of its rows is made.
// After a failed write the datasets shrink back to what the last successful
// flush made durable (rows, holes, host times): if HDF5 can still close the
// file, that is what it holds; if not, the file on disk is that flush (it
// then needs `h5clear -s --increment`). Either way the file never shows a
// row it did not receive, and the totals count exactly what it holds.
//
// The codes go to the file a whole chunk at a time with H5Dwrite_chunk:
// chunks that a block covers are written straight from the block (the
// recorder's ring), and only the rows of a chunk split between blocks are
// gathered in a buffer of our own, written at each flush while incomplete.
// HDF5's own path would copy every row into its chunk cache, through a
// selection, before writing the same bytes. Host times are appended once
// per flush rather than once per block.
#include <hdf5.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "hdf5_quiet.hpp"
#include "kavrix/acq/error.hpp"
#include "kavrix/acq/formats.hpp"

namespace kavrix::acq {

namespace {

std::mutex& hdf5_mutex() {
  static std::mutex m;
  return m;
}

// One HDF5 identifier, closed with the function that matches its kind.
class Id {
 public:
  Id() = default;
  Id(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  ~Id() { reset(); }
  Id(Id&& o) noexcept : id_(o.id_), close_(o.close_) { o.id_ = H5I_INVALID_HID; }
  Id& operator=(Id&& o) noexcept {
    if (this != &o) {
      reset();
      id_ = o.id_;
      close_ = o.close_;
      o.id_ = H5I_INVALID_HID;
    }
    return *this;
  }
  hid_t get() const { return id_; }
  bool valid() const { return id_ >= 0; }
  // Closes now; false when closing failed.
  bool reset() {
    bool ok = true;
    if (id_ >= 0) ok = close_(id_) >= 0;
    id_ = H5I_INVALID_HID;
    return ok;
  }

 private:
  hid_t id_ = H5I_INVALID_HID;
  herr_t (*close_)(hid_t) = nullptr;
};

// The file's codes are little-endian int16: whole chunks can go from memory
// as they are only where memory holds them so too.
constexpr bool kDirectChunks = std::endian::native == std::endian::little;

struct GroupState {
  BoardMeta meta;
  Id group, codes, gaps, hostTime;
  uint64_t rows = 0, holes = 0, times = 0;
  BoardTotals totals;
  std::vector<int16_t> packed;
  hsize_t chunkRows = 0;
  std::vector<int16_t> partial;  // the first rows % chunkRows rows of the last chunk
  bool partialDirty = false;     // it has rows the file has not seen
  std::vector<uint64_t> pendingTimes;  // host-time rows not yet appended, two words each
  HostTimeRows timeRows;
  uint64_t stored = 0;                 // rows whose bytes the file holds
  struct Counts {
    uint64_t rows = 0, holes = 0, times = 0;
  };
  Counts safe;                         // what the last successful flush made durable
  std::vector<Loss> keptLoss;          // every hole, in order
};

class Hdf5Sink : public Sink {
 public:
  Hdf5Sink(const std::string& path, ExistingFile existing) : path_(path), writing_(path) {
    std::lock_guard lock(hdf5_mutex());
    hdf5_quiet_this_thread();
    // A replacement is written beside the old file, in a file this process
    // made exclusively, and renamed over it at the end.
    const bool replace = check_output_path(path, existing) == OutputPlan::Replace;
    if (replace) {
      const TemporaryFile t = create_beside(path);
      ::close(t.fd);
      writing_ = t.path;
    }
    Id fapl = file_access();
    // EXCL: the library opens with O_CREAT|O_EXCL, which never follows a link.
    const hid_t f = H5Fcreate(writing_.c_str(), replace ? H5F_ACC_TRUNC : H5F_ACC_EXCL, H5P_DEFAULT, fapl.get());
    if (f < 0) {
      if (replace) ::unlink(writing_.c_str());
      else check_output_path(path, existing);  // names what took the name meanwhile
      throw Error(ErrorKind::Output, "cannot write " + path + ": HDF5 could not create it");
    }
    file_ = Id(f, H5Fclose);
  }

  ~Hdf5Sink() override {
    std::lock_guard lock(hdf5_mutex());
    hdf5_quiet_this_thread();
    groups_.clear();
    file_.reset();
    // Never finished: the recording did not begin, the old file stays.
    if (!finished_ && writing_ != path_) ::unlink(writing_.c_str());
  }

  void begin(const std::vector<BoardMeta>& boards) override {
    std::lock_guard lock(hdf5_mutex());
    hdf5_quiet_this_thread();
    for (const auto& m : boards) {
      auto g = std::make_unique<GroupState>();
      g->meta = m;
      make_group(*g);
      groups_.push_back(std::move(g));
    }
    check(H5Fstart_swmr_write(file_.get()), "switching to SWMR writing");
  }

  void block(std::size_t board, const Block& b) override {
    std::lock_guard lock(hdf5_mutex());
    hdf5_quiet_this_thread();
    GroupState& g = *groups_.at(board);
    const auto& ch = g.meta.channels;
    const int16_t* data = b.codes.data();
    if (!(ch.size() == kChannels && std::is_sorted(ch.begin(), ch.end()))) {
      g.packed.resize(b.count * ch.size());
      for (uint64_t i = 0; i < b.count; ++i)
        for (std::size_t c = 0; c < ch.size(); ++c) g.packed[i * ch.size() + c] = data[i * kChannels + ch[c]];
      data = g.packed.data();
    }
    if (kDirectChunks) {
      write_codes(g, data, b.count);
    } else {
      append(g.codes, g.rows, b.count, ch.size(), H5T_NATIVE_INT16, data);
      g.stored = g.rows + b.count;
    }
    g.rows += b.count;
    g.totals.rows += b.count;
    if (g.timeRows.due(b.hostNs)) g.pendingTimes.insert(g.pendingTimes.end(), {b.first, static_cast<uint64_t>(b.hostNs)});
  }

  void loss(std::size_t board, const Loss& l) override {
    std::lock_guard lock(hdf5_mutex());
    hdf5_quiet_this_thread();
    GroupState& g = *groups_.at(board);
    g.keptLoss.push_back(l);
    const uint64_t row[3] = {l.first, l.count, static_cast<uint64_t>(l.cause)};
    append(g.gaps, g.holes, 1, 3, H5T_NATIVE_UINT64, row);
    ++g.holes;
    g.totals.lost[static_cast<int>(l.cause)] += l.count;
  }

  void flush() override {
    std::lock_guard lock(hdf5_mutex());
    hdf5_quiet_this_thread();
    for (auto& g : groups_) write_pending(*g);
    check_io([&] { return H5Fflush(file_.get(), H5F_SCOPE_GLOBAL); }, "flushing");
    for (auto& g : groups_) g->safe = {g->stored, g->holes, g->times};
  }

  void cut_back(std::vector<BoardTotals>& totals) override {
    std::lock_guard lock(hdf5_mutex());
    hdf5_quiet_this_thread();
    cut_ = true;
    for (std::size_t i = 0; i < groups_.size() && i < totals.size(); ++i) {
      GroupState& g = *groups_[i];
      // Back to the last flush: after a failed write HDF5 may not manage to
      // close the file, and then that flush is what the file holds.
      g.stored = g.rows = g.safe.rows;
      g.holes = g.safe.holes;
      g.times = g.safe.times;
      shrink(g);
      BoardTotals t;
      t.end = totals[i].end;
      t.rows = g.stored;
      t.lost = kept_losses(g);
      totals[i] = t;
      g.totals = t;
    }
  }

  std::optional<Footprint> footprint() const override {
    double bytes = 0;
    for (const auto& g : groups_) bytes += 2.0 * static_cast<double>(g->meta.channels.size());
    return Footprint{writing_, bytes};
  }

  void finish(const std::vector<BoardTotals>& totals, FileEnd end) override {
    std::lock_guard lock(hdf5_mutex());
    hdf5_quiet_this_thread();
    finished_ = true;
    try {
      finish_file(totals, end);
    } catch (const Error&) {
      into_place();
      if (!cut_) throw;
      throw Error(ErrorKind::Output, "cannot close " + path_ + " after the failed write: it holds what its last flush wrote; `h5clear -s --increment " + path_ + "` makes it readable");
    }
    into_place();
  }

 private:
  void finish_file(const std::vector<BoardTotals>& totals, FileEnd end) {
    if (!cut_) {
      for (auto& g : groups_) write_pending(*g);  // the last rows
    }
    bool closed = true;
    for (auto& g : groups_) {
      closed &= g->codes.reset() && g->gaps.reset() && g->hostTime.reset() && g->group.reset();
    }
    closed &= file_.reset();
    if (!closed) fail("closing");
    // Reopened without SWMR: attributes may change again.
    Id fapl = file_access();
    const hid_t f = H5Fopen(writing_.c_str(), H5F_ACC_RDWR, fapl.get());
    if (f < 0) fail("reopening to write the totals");
    file_ = Id(f, H5Fclose);
    for (std::size_t i = 0; i < groups_.size(); ++i) {
      const BoardTotals t = i < totals.size() ? totals[i] : groups_[i]->totals;
      Id group(H5Gopen2(file_.get(), ("/" + groups_[i]->meta.serial).c_str(), H5P_DEFAULT), H5Gclose);
      if (!group.valid()) fail("reopening a group");
      if (cut_) {
        // Again outside SWMR, in case the cut could not be made there.
        GroupState& g = *groups_[i];
        g.codes = Id(H5Dopen2(group.get(), "codes", H5P_DEFAULT), H5Dclose);
        g.gaps = Id(H5Dopen2(group.get(), "gaps", H5P_DEFAULT), H5Dclose);
        g.hostTime = Id(H5Dopen2(group.get(), "host_time", H5P_DEFAULT), H5Dclose);
        if (!shrink(g)) fail("cutting the datasets back to the rows written");
        g.codes.reset();
        g.gaps.reset();
        g.hostTime.reset();
      }
      set_u64(group, "produced", t.produced());
      set_u64(group, "lost_fifo", t.lost[0]);
      set_u64(group, "lost_recorder", t.lost[1]);
      set_u64(group, "lost_transport", t.lost[2]);
      set_u64(group, "complete", end == FileEnd::Complete ? 1 : 0);
      set_end_reason(group, t.end);
    }
    if (!file_.reset()) fail("closing");
  }

  // The finished file takes the name asked for (a replacement, even after a
  // failed write: what it holds is a true record).
  void into_place() {
    if (writing_ == path_) return;
    if (::rename(writing_.c_str(), path_.c_str()) != 0) throw_write_error(path_, errno);
    writing_ = path_;
  }

  // Sets each dataset's extent to what the group keeps; false on a failure.
  static bool shrink(GroupState& g) {
    const auto set = [](const Id& d, uint64_t rows) {
      if (!d.valid()) return false;
      Id space(H5Dget_space(d.get()), H5Sclose);
      hsize_t dims[2] = {0, 0};
      if (H5Sget_simple_extent_dims(space.get(), dims, nullptr) != 2) return false;
      if (dims[0] <= rows) return true;
      dims[0] = rows;
      return H5Dset_extent(d.get(), dims) >= 0;
    };
    const bool codes = set(g.codes, g.stored);
    const bool gaps = set(g.gaps, g.holes);
    return set(g.hostTime, g.times) && codes && gaps;
  }

  // The lost counts of the holes the group keeps.
  static std::array<uint64_t, kLossCauses> kept_losses(const GroupState& g) {
    std::array<uint64_t, kLossCauses> lost{};
    for (std::size_t i = 0; i < g.keptLoss.size() && i < g.holes; ++i)
      lost[static_cast<int>(g.keptLoss[i].cause)] += g.keptLoss[i].count;
    return lost;
  }

  static Id file_access() {
    Id fapl(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
    H5Pset_libver_bounds(fapl.get(), H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);  // SWMR needs the 1.10 format
    return fapl;
  }

  // `err`: the errno of the system call under HDF5, when it is known.
  [[noreturn]] void fail(const std::string& what, int err = 0) const {
    if (err == 0)
      throw Error(ErrorKind::Output, "cannot write " + path_ + ": HDF5 failed " + what +
                                         " (is the disk full or the file removed?)");
    throw Error(ErrorKind::Output, "cannot write " + path_ + ": HDF5 failed " + what + ": " + std::strerror(err) +
                                       (err == ENOSPC ? " (the disk is full; free some space)" : ""));
  }
  void check(herr_t r, const std::string& what) const {
    if (r < 0) fail(what);
  }
  // A call that writes to the file: its failure says why, when the system did.
  template <class Call>
  void check_io(Call call, const std::string& what) const {
    errno = 0;
    if (call() < 0) fail(what, errno);
  }

  Id dataset(const Id& group, const char* name, hid_t type, hsize_t cols, hsize_t chunkRows) {
    const hsize_t dims[2] = {0, cols}, maxdims[2] = {H5S_UNLIMITED, cols}, chunk[2] = {chunkRows, cols};
    Id space(H5Screate_simple(2, dims, maxdims), H5Sclose);
    Id dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    H5Pset_chunk(dcpl.get(), 2, chunk);
    // Rows past the extent are never read, so a new chunk needs no fill.
    H5Pset_fill_time(dcpl.get(), H5D_FILL_TIME_NEVER);
    Id dapl(H5Pcreate(H5P_DATASET_ACCESS), H5Pclose);
    H5Pset_chunk_cache(dapl.get(), 521, 4u << 20, 1.0);
    Id d(H5Dcreate2(group.get(), name, type, space.get(), H5P_DEFAULT, dcpl.get(), dapl.get()), H5Dclose);
    if (!d.valid()) fail(std::string("creating ") + name);
    return d;
  }

  void append(const Id& d, uint64_t at, uint64_t rows, std::size_t cols, hid_t memType, const void* data) {
    const hsize_t size[2] = {at + rows, cols};
    check(H5Dset_extent(d.get(), size), "extending a dataset");
    Id fspace(H5Dget_space(d.get()), H5Sclose);
    const hsize_t start[2] = {at, 0}, count[2] = {rows, cols};
    check(H5Sselect_hyperslab(fspace.get(), H5S_SELECT_SET, start, nullptr, count, nullptr), "selecting rows");
    Id mspace(H5Screate_simple(2, count, nullptr), H5Sclose);
    check_io([&] { return H5Dwrite(d.get(), memType, mspace.get(), fspace.get(), H5P_DEFAULT, data); }, "writing rows");
  }

  // Appends `count` rows of codes (g.meta.channels wide) at row g.rows.
  void write_codes(GroupState& g, const int16_t* data, uint64_t count) {
    const std::size_t cols = g.meta.channels.size();
    uint64_t at = g.rows;
    const auto rowsOf = [&](uint64_t n) { return static_cast<std::size_t>(n * cols); };
    while (count > 0) {
      const uint64_t inChunk = at % g.chunkRows;
      if (inChunk == 0 && count >= g.chunkRows) {  // a whole chunk in the block: no copy
        write_chunk(g, at, data);
        data += rowsOf(g.chunkRows);
        at += g.chunkRows;
        count -= g.chunkRows;
        continue;
      }
      const uint64_t n = std::min<uint64_t>(count, g.chunkRows - inChunk);
      std::memcpy(g.partial.data() + rowsOf(inChunk), data, rowsOf(n) * sizeof(int16_t));
      g.partialDirty = true;
      data += rowsOf(n);
      at += n;
      count -= n;
      if (at % g.chunkRows == 0) {  // the chunk is complete
        write_chunk(g, at - g.chunkRows, g.partial.data());
        g.partialDirty = false;
      }
    }
  }

  // One chunk starting at row `at` (a multiple of chunkRows) holding `rows`
  // rows: the extent grows to them just before they are written, and they
  // count as stored once the write returned.
  void write_chunk(GroupState& g, uint64_t at, const int16_t* data, uint64_t rows) {
    const hsize_t size[2] = {at + rows, g.meta.channels.size()};
    if (size[0] > g.stored) check(H5Dset_extent(g.codes.get(), size), "extending a dataset");
    const hsize_t offset[2] = {at, 0};
    const std::size_t bytes = g.partial.size() * sizeof(int16_t);
    check_io([&] { return H5Dwrite_chunk(g.codes.get(), H5P_DEFAULT, 0, offset, bytes, data); }, "writing rows");
    g.stored = std::max(g.stored, at + rows);
  }

  void write_chunk(GroupState& g, uint64_t at, const int16_t* data) { write_chunk(g, at, data, g.chunkRows); }

  // What block() kept back: the rows of an incomplete chunk (the rest of
  // the chunk is written too, and rewritten once it fills) and host times.
  void write_pending(GroupState& g) {
    if (g.partialDirty) {
      write_chunk(g, g.rows - g.rows % g.chunkRows, g.partial.data(), g.rows % g.chunkRows);
      g.partialDirty = false;
    }
    if (!g.pendingTimes.empty()) {
      const uint64_t n = g.pendingTimes.size() / 2;
      append(g.hostTime, g.times, n, 2, H5T_NATIVE_UINT64, g.pendingTimes.data());
      g.times += n;
      g.pendingTimes.clear();
    }
  }

  void attr(const Id& group, const char* name, hid_t fileType, hid_t memType, const Id& space, const void* value) {
    Id a(H5Acreate2(group.get(), name, fileType, space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    if (!a.valid() || H5Awrite(a.get(), memType, value) < 0) fail(std::string("writing attribute ") + name);
  }
  void attr_u64(const Id& g, const char* name, uint64_t v) {
    Id s(H5Screate(H5S_SCALAR), H5Sclose);
    attr(g, name, H5T_STD_U64LE, H5T_NATIVE_UINT64, s, &v);
  }
  void attr_f64(const Id& g, const char* name, double v) {
    Id s(H5Screate(H5S_SCALAR), H5Sclose);
    attr(g, name, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, s, &v);
  }
  static Id utf8_type() {
    Id t(H5Tcopy(H5T_C_S1), H5Tclose);
    H5Tset_size(t.get(), H5T_VARIABLE);
    H5Tset_cset(t.get(), H5T_CSET_UTF8);
    return t;
  }
  void attr_text(const Id& g, const char* name, const std::string& v) {
    Id s(H5Screate(H5S_SCALAR), H5Sclose);
    Id t = utf8_type();
    const char* p = v.c_str();
    attr(g, name, t.get(), t.get(), s, &p);
  }
  // end_reason: 16 bytes, NULLPAD, so that the end rewrites it in place (a
  // new attribute might not fit on a full disk).
  static constexpr std::size_t kEndReasonBytes = 16;
  static Id end_reason_type() {
    Id t(H5Tcopy(H5T_C_S1), H5Tclose);
    H5Tset_size(t.get(), kEndReasonBytes);
    H5Tset_strpad(t.get(), H5T_STR_NULLPAD);
    H5Tset_cset(t.get(), H5T_CSET_ASCII);
    return t;
  }
  void set_end_reason(const Id& g, EndReason why) {
    char text[kEndReasonBytes] = {};
    const std::string_view name = end_reason_name(why);
    name.copy(text, std::min(name.size(), sizeof text));
    Id t = end_reason_type();
    Id a(H5Aopen(g.get(), "end_reason", H5P_DEFAULT), H5Aclose);
    if (!a.valid() || H5Awrite(a.get(), t.get(), text) < 0) fail("writing attribute end_reason");
  }
  void set_u64(const Id& g, const char* name, uint64_t v) {
    Id a(H5Aopen(g.get(), name, H5P_DEFAULT), H5Aclose);
    if (!a.valid() || H5Awrite(a.get(), H5T_NATIVE_UINT64, &v) < 0) fail(std::string("writing attribute ") + name);
  }

  void make_group(GroupState& g) {
    const BoardMeta& m = g.meta;
    g.group = Id(H5Gcreate2(file_.get(), ("/" + m.serial).c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
    if (!g.group.valid()) fail("creating the group of " + m.serial);
    const hsize_t cols = m.channels.size();
    // 256 KiB chunks: the incomplete one is written whole at every flush.
    g.chunkRows = std::max<hsize_t>(1, (1u << 18) / (2 * cols));
    g.codes = dataset(g.group, "codes", H5T_STD_I16LE, cols, g.chunkRows);
    g.partial.assign(static_cast<std::size_t>(g.chunkRows * cols), 0);
    g.gaps = dataset(g.group, "gaps", H5T_STD_U64LE, 3, 256);
    g.hostTime = dataset(g.group, "host_time", H5T_STD_U64LE, 2, 1024);
    attr_u64(g.group, "first_index", m.firstIndex);
    attr_f64(g.group, "rate_hz", m.rateHz);
    attr_f64(g.group, "volts_per_code", m.voltsPerCode);
    attr_f64(g.group, "range_v", m.rangeV);
    {
      const uint8_t over = static_cast<uint8_t>(m.oversampling);
      Id s(H5Screate(H5S_SCALAR), H5Sclose);
      attr(g.group, "oversampling", H5T_STD_U8LE, H5T_NATIVE_UINT8, s, &over);
    }
    {
      std::vector<std::string> names;
      for (int c : m.channels) names.push_back(channel_name(c));
      std::vector<const char*> ptrs;
      for (const auto& n : names) ptrs.push_back(n.c_str());
      const hsize_t n = ptrs.size();
      Id s(H5Screate_simple(1, &n, nullptr), H5Sclose);
      Id t = utf8_type();
      attr(g.group, "channels", t.get(), t.get(), s, ptrs.data());
    }
    attr_text(g.group, "units", "V");
    // The dataset itself holds codes, not volts: its own units and scale,
    // for whoever reads it without the group's attributes.
    attr_text(g.codes, "units", "code");
    attr_f64(g.codes, "volts_per_code", m.voltsPerCode);
    attr_text(g.group, "start_utc", iso8601_utc(m.startNs));
    attr_text(g.group, "serial", m.serial);
    attr_text(g.group, "library_version", text_until_zero(m.libraryVersion));
    attr_text(g.group, "driver_version", text_until_zero(m.driverVersion));
    attr_text(g.group, "firmware_version", text_until_zero(m.firmwareVersion));
    {
      const hsize_t n = m.config.size();
      Id s(H5Screate_simple(1, &n, nullptr), H5Sclose);
      attr(g.group, "config", H5T_STD_U8LE, H5T_NATIVE_UINT8, s, m.config.data());
    }
    for (const char* name : {"produced", "lost_fifo", "lost_recorder", "lost_transport"}) attr_u64(g.group, name, 0);
    attr_u64(g.group, "requested", m.requested);
    {
      const char empty[kEndReasonBytes] = {};  // said at the end
      Id s(H5Screate(H5S_SCALAR), H5Sclose);
      Id t = end_reason_type();
      attr(g.group, "end_reason", t.get(), t.get(), s, empty);
    }
    const uint8_t incomplete = 0;
    Id s(H5Screate(H5S_SCALAR), H5Sclose);
    attr(g.group, "complete", H5T_STD_U8LE, H5T_NATIVE_UINT8, s, &incomplete);
  }

  std::string path_;
  std::string writing_;  // path_, or the replacement's temporary name until the end
  bool cut_ = false;      // a write failed: the datasets were cut back
  bool finished_ = false;
  Id file_;
  std::vector<std::unique_ptr<GroupState>> groups_;
};

}  // namespace

std::unique_ptr<Sink> make_hdf5_sink(const std::string& path, ExistingFile existing) {
  return std::make_unique<Hdf5Sink>(path, existing);
}

}  // namespace kavrix::acq
