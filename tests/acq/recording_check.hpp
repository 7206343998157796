// Reading recordings back (HDF5 through its C API) and checking them
// against the simulator's counter on AN1: in periodic mode the counter
// minus the conversion's index is one constant, so every row must carry
// its index's value.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kavrix::test {

struct Gap {
  uint64_t first, count, cause;
};

struct H5Board {
  std::vector<int16_t> codes;  // rows x cols
  std::size_t cols = 0;
  std::vector<Gap> gaps;
  std::vector<uint64_t> hostTime;  // n x 2
  std::vector<std::string> channels;
  uint64_t firstIndex = 0, produced = 0, lostFifo = 0, lostRecorder = 0, lostTransport = 0;
  uint64_t complete = 0;
  uint64_t requested = 0;
  std::string endReason;  // as stored, trailing NULs dropped; "" when missing
  double rateHz = 0;
  std::string codesUnits;  // the codes dataset's own attributes
  double codesVoltsPerCode = 0;
  std::string serial, startUtc;
  std::size_t rows() const { return cols ? codes.size() / cols : 0; }
  uint64_t lost() const {
    uint64_t n = 0;
    for (const auto& g : gaps) n += g.count;
    return n;
  }
};

// Reads /SERIAL of `path`; `swmr` opens it as a SWMR reader (a file whose
// writer was killed). nullopt when it does not open.
std::optional<H5Board> read_h5(const std::string& path, const std::string& serial, bool swmr = false);

// How a file says its recording ended, in any format: HDF5's attributes,
// the CSV's opening and closing blocks, the bin sidecar, WAV's title text.
struct StoredEnd {
  std::string endReason;  // "" while recording or when a CSV was cut off
  uint64_t requested = 0;
  bool complete = false;  // HDF5 and bin: complete=1; CSV: the closing block; WAV: the title text
  bool operator==(const StoredEnd&) const = default;
};
// By the file's extension; `during`: HDF5 opened as a SWMR reader. The
// reason says what is wrong when the file does not tell.
StoredEnd read_end(const std::string& path, bool during = false);
std::ostream& operator<<(std::ostream& o, const StoredEnd& e);

// Empty when column `col` of `codes` (rows x cols) holds, row by row, the
// counter value of the indexes from `first` that lie in no gap, in order;
// else what is wrong.
std::string check_counter(const std::vector<int16_t>& codes, std::size_t cols, std::size_t col, uint64_t first,
                          const std::vector<Gap>& gaps);

}  // namespace kavrix::test
