// Where recorded conversions go. A sink writes one file (HDF5 may hold
// several boards); one writer thread feeds it (sink_writer.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <string>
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
  uint64_t produced() const { return rows + lost[0] + lost[1] + lost[2]; }
};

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
  // file. `proper`: the recording ended under the program's control (not a
  // write failure).
  virtual void finish(const std::vector<BoardTotals>& totals, bool proper) = 0;
  // True when the output is a pipe or socket whose reader has gone: a failed
  // write then ends the file as output_closed rather than write_failed.
  virtual bool reader_closed() const { return false; }
  // Anything the summary should add ("holes zero-filled").
  virtual std::string note(std::size_t /*board*/) const { return {}; }
};

enum class Format { Hdf5, Csv, Wav, Bin };

// Text forms of metadata shared by the formats.
std::string iso8601_utc(int64_t ns);  // 2024-05-01T12:00:00.123456Z
std::string channel_name(int channel);  // 0 -> "AN1"
std::string text_until_zero(const std::string& s);

// Opens `path` for writing: a regular file that exists is refused (Error
// Output, "file exists") unless `overwrite`; a device or named pipe is
// written as it is. "-" is standard output.
class OutputFile {
 public:
  OutputFile(const std::string& path, bool overwrite);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  bool regular() const { return regular_; }
  // Writes all of `data`; throws Error(Output) naming the file.
  void write(const void* data, std::size_t size);
  // Closes; throws Error(Output) when the last writes failed.
  void close();
  // Releases the descriptor to another owner (libsndfile).
  int release();

 private:
  std::string path_;
  int fd_ = -1;
  bool owned_ = true;
  bool regular_ = false;
};

[[noreturn]] void throw_write_error(const std::string& path, int err);

// True when `fd` is a pipe or socket whose reading end is closed (a write
// would fail with EPIPE). Never blocks.
bool reader_closed(int fd);

}  // namespace kavrix::acq
