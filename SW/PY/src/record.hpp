// What Board.record and RemoteBoard.record share: their arguments and the
// choice of a file format.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kavrix/acq/sink.hpp"

namespace kavrix::pyext {

struct RecordArgs {
  std::string path;
  std::optional<double> seconds;
  std::optional<uint64_t> samples;
  std::string format;         // empty: from the path's extension
  std::vector<int> channels;  // 0-based
  bool overwrite = false;
  bool raw = false;
  double ringSeconds = 4.0;
  std::optional<double> latency;  // seconds; none: the library's default
};

// The format asked for, else the path's; throws acq::Error(BadSetting) for
// an unknown name, an extension that says nothing, or a combination that
// cannot be written (HDF5 or WAV to "-", raw outside CSV).
acq::Format choose_format(const RecordArgs& r);

}  // namespace kavrix::pyext
