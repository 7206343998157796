// Where recorded conversions go. A sink writes one file (HDF5 may hold
// several boards); one writer thread feeds it (sink_writer.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavrix/acq/block.hpp"

namespace kavrix::acq {

// What a file says about one board's recording.
struct BoardMeta {
  std::string serial;
  uint64_t firstIndex = 0;
  double rateHz = 0;  // actual; 0 when triggers pace the conversions
  double voltsPerCode = 0;
  double rangeV = 0;
  int oversampling = 1;
  std::vector<int> channels;  // stored columns, 0-based (0 = AN1)
  int64_t startNs = 0;        // CLOCK_REALTIME when sampling started
  std::string libraryVersion, driverVersion, firmwareVersion;
  std::array<uint8_t, 20> config{};
  uint64_t requested = 0;  // conversions asked for; 0: unknown (until stopped, a wall-time limit)
};

struct BoardTotals {
  uint64_t rows = 0;
  std::array<uint64_t, kLossCauses> lost{};
  EndReason end = EndReason::Finished;
  uint64_t produced() const { return rows + total_lost(lost); }
};

// How a file's recording ended, as the file says (`complete`).
enum class FileEnd { Complete, Incomplete };

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes the headers and metadata, once sampling has started.
  virtual void begin(const std::vector<BoardMeta>& boards) = 0;
  virtual void block(std::size_t board, const Block& b) = 0;
  virtual void loss(std::size_t board, const Loss& l) = 0;
  // Makes what was written so far readable after a crash.
  virtual void flush() = 0;
  // Writes the totals, each board's end (BoardTotals::end) and closes the
  // file: Complete when the recording ended under the program's control,
  // Incomplete after a write failure.
  virtual void finish(const std::vector<BoardTotals>& totals, FileEnd end) = 0;
  // True when the output is a pipe or socket whose reader has gone: a failed
  // write then ends the file as output_closed rather than write_failed.
  virtual bool reader_closed() const { return false; }
  // Anything the summary should add ("holes zero-filled").
  virtual std::string note(std::size_t /*board*/) const { return {}; }

  // After block(), loss() or flush() threw: cuts the file back to what was
  // wholly written (no torn row, no row the file never received) and sets
  // each board's rows and lost counts to what the file then holds: its rows
  // and the holes before the first row not kept. finish(totals, false)
  // follows. Never throws; `end` is left alone.
  virtual void cut_back(std::vector<BoardTotals>& /*totals*/) {}

  // Where the file's blocks go and what one row costs there, for the
  // free-space reserve; none (standard output): no reserve.
  struct Footprint {
    std::string path;    // statvfs() of it tells the free space
    double bytesPerRow;  // stored bytes per row of all boards together
  };
  virtual std::optional<Footprint> footprint() const { return std::nullopt; }
};

// Which blocks get a host-time row: the first, then the first block at
// least 100 ms of host time after the last row (or after the clock went
// back). A reader with a short latency hands over many small blocks; the
// rows keep the density they have always had.
class HostTimeRows {
 public:
  static constexpr int64_t kEveryNs = 100'000'000;
  bool due(int64_t hostNs) {
    if (last_ && hostNs >= *last_ && hostNs - *last_ < kEveryNs) return false;
    last_ = hostNs;
    return true;
  }

 private:
  std::optional<int64_t> last_;
};

// The free space a file's recording keeps: 2 s of its data + 1 MiB. Below
// it at a flush, the recording of that file ends as write_failed.
uint64_t free_space_reserve(double rowsPerSecond, double bytesPerRow);

enum class Format { Hdf5, Csv, Wav, Bin };

// Text forms of metadata shared by the formats.
std::string iso8601_utc(int64_t ns);  // 2024-05-01T12:00:00.123456Z
std::string channel_name(int channel);  // 0 -> "AN1"
std::string text_until_zero(const std::string& s);

// Output paths. A recording never writes through a symbolic link, into a
// FIFO, a device or another user's file: such a name is refused with one line
// (Error Output) even with ExistingFile::Replace. A new file is created exclusively
// (O_EXCL | O_NOFOLLOW, mode 0644 less the umask); an existing regular file
// of this user is refused ("file exists") unless Replace is given, and then left
// as it is until the new one, written beside it under a temporary name, is
// renamed over it at close(). "-" is standard output.
// What to do with a regular file of this user already at the output's name.
enum class ExistingFile { Refuse, Replace };

enum class OutputPlan {
  Create,   // nothing by that name: create it exclusively
  Replace,  // a regular file of this user, to be replaced (overwrite)
};
// Decides how `path` may be written, or throws Error(Output) with the line.
OutputPlan check_output_path(const std::string& path, ExistingFile existing);

// A file created exclusively beside `target` (same directory, name
// ".BASENAME.XXXXXXXX"), open for writing. Throws Error(Output).
struct TemporaryFile {
  int fd = -1;  // the caller owns it
  std::string path;
};
TemporaryFile create_beside(const std::string& target);

// Replaces `path` with `bytes` atomically: a temporary created exclusively
// beside it is written and renamed over it; a failure removes the temporary
// and leaves `path` as it was. `path` itself must be absent or a regular
// file of this user (check_output_path with Replace). Throws Error(Output).
void write_replacing(const std::string& path, std::string_view bytes);

// Creates `path` exclusively (refused when anything has that name) and
// returns its descriptor, for side files that only grow. Throws Error(Output).
int create_exclusive(const std::string& path);

class OutputFile {
 public:
  // See check_output_path() for what is refused. Throws Error(Output).
  OutputFile(const std::string& path, ExistingFile existing);
  // A file never closed (the recording did not begin) is removed when it
  // was made under a temporary name; the file it was to replace stays.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  int fd() const { return fd_; }
  // The name the recording ends up under (not the temporary's).
  const std::string& path() const { return path_; }
  // The name written now: path(), or the temporary until close().
  const std::string& writing_path() const { return writing_.empty() ? path_ : writing_; }
  bool regular() const { return regular_; }
  // Writes all of `data`; throws Error(Output) naming the file. A failed
  // write may have stored part of `data`: see written().
  void write(const void* data, std::size_t size);
  // Bytes stored by write() so far (the file's size for a regular file).
  uint64_t written() const { return written_; }
  // Cuts a regular file back to `size` bytes (a partial row after a failed
  // write); false when that failed.
  bool truncate(uint64_t size);
  // Closes, renaming a replacement over its target; throws Error(Output)
  // when the last writes failed. Safe to call twice.
  void close();
  // Releases the descriptor to another owner (libsndfile); close() still
  // renames a replacement.
  int release();

 private:
  std::string path_, writing_;
  int fd_ = -1;
  bool owned_ = true;
  bool regular_ = false;
  bool closed_ = false;
  uint64_t written_ = 0;
};

[[noreturn]] void throw_write_error(const std::string& path, int err);

// True when `fd` is a pipe or socket whose reading end is closed (a write
// would fail with EPIPE). Never blocks.
bool reader_closed(int fd);

}  // namespace kavrix::acq
