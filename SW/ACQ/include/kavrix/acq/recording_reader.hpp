// Reading a recording back as the writers made it: HDF5, bin (with its
// PATH.json) and CSV, into rows, each row's conversion index and the holes,
// so that no reader rebuilds the index rule by hand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kavrix/acq/block.hpp"

namespace kavrix::acq {

struct ReadBack {
  std::string serial;
  uint64_t firstIndex = 0;
  double rateHz = 0;  // 0 when triggers paced the conversions
  double voltsPerCode = 0;
  std::vector<std::string> channels;  // "AN1", ...
  std::string startUtc;
  bool complete = true;  // false: the writer did not close the file (killed)
  std::string endReason;  // end_reason_name(); empty where the file does not say
  uint64_t requested = 0;  // conversions asked for; 0: unknown or not stored
  std::size_t rows = 0;
  // rows x channels: codes, or volts where the file holds volts (CSV
  // written without raw) and `hasCodes` is false.
  bool hasCodes = true;
  std::vector<int16_t> codes;
  std::vector<double> volts;
  std::vector<uint64_t> index;  // each row's conversion index
  std::vector<Loss> gaps;       // in index order
};

// Reads the recording at `path`; the format comes from its extension
// (.h5/.hdf5, .bin, .csv). `serial` picks a board of an HDF5 file that holds
// several (any case; empty: the only one). A file whose writer was killed
// reads up to its last flush. Throws Error: BadSetting for an extension it
// does not read (WAV among them: its holes are zero-filled, so its gaps
// cannot be given back) or a board the file lacks or must be chosen;
// Output when the file or its metadata cannot be read.
ReadBack read_recording(const std::string& path, const std::string& serial);

// Each row's conversion index: rows are in index order and skip `gaps`.
std::vector<uint64_t> row_indexes(uint64_t firstIndex, std::size_t rows, std::vector<Loss> gaps);

}  // namespace kavrix::acq
