#include "save_window.hpp"

#include <kavrix/acq/boards.hpp>
#include <kavrix/acq/error.hpp>

#include <cmath>
#include <vector>

namespace kavrix::scope {

namespace {
constexpr uint64_t kChunk = 65536;  // conversions copied per hold of the lock

// CLOCK_REALTIME of conversion i (the history's first index never moves
// once the capture is shared).
int64_t ns_of(const Capture& capture, uint64_t i) {
  return capture.startNs + static_cast<int64_t>(std::llround(static_cast<double>(i - capture.history.first()) /
                                                             capture.rateHz * 1e9));
}

// The conversions [a, b) and the holes among them into `sink`, counted in `totals`.
void copy_window(Capture& capture, uint64_t a, uint64_t b, acq::Sink& sink, acq::BoardTotals& totals) {
  std::vector<int16_t> codes;
  uint64_t i = a;
  while (i < b) {
    // Under the lock: the run of stored conversions from i, or the hole at i.
    std::optional<acq::Loss> hole;
    uint64_t n = 0;
    {
      std::lock_guard lock(capture.mutex);
      const History& h = capture.history;
      if (i < h.begin()) {  // left the history while we wrote
        hole = acq::Loss{i, std::min(h.begin(), b) - i, acq::LossCause::Recorder};
      } else if (!h.stored(i)) {
        const auto holes = h.holes(i, b);
        hole = holes.empty() ? acq::Loss{i, 1, acq::LossCause::Fifo} : holes.front();
      } else {
        codes.clear();
        for (; n < kChunk && i + n < b && h.stored(i + n); ++n)
          for (int ch = 0; ch < kChannels; ++ch) codes.push_back(h.code(i + n, ch));
      }
    }
    if (hole) {
      sink.loss(0, *hole);
      totals.lost[static_cast<int>(hole->cause)] += hole->count;
      i = hole->first + hole->count;
      continue;
    }
    sink.block(0, acq::Block{capture.serial, i, n, codes, capture.voltsPerCode, ns_of(capture, i)});
    totals.rows += n;
    i += n;
  }
}

}  // namespace

std::unique_ptr<acq::Sink> make_window_sink(const std::string& path, acq::Format format) {
  if (format == acq::Format::Hdf5) return acq::make_hdf5_sink(path, acq::ExistingFile::Replace);
  if (format == acq::Format::Csv) return acq::make_csv_sink(std::make_unique<acq::OutputFile>(path, acq::ExistingFile::Replace), acq::CsvValues::Volts);
  throw acq::Error(acq::ErrorKind::Output, "the scope saves HDF5 or CSV");
}

void write_window(Capture& capture, uint64_t a, uint64_t b, const std::string& path, acq::Format format) {
  write_window(capture, a, b, *make_window_sink(path, format));
}

void write_window(Capture& capture, uint64_t a, uint64_t b, acq::Sink& sink) {
  {
    std::lock_guard lock(capture.mutex);
    a = std::max(a, capture.history.begin());
    b = std::min(b, capture.history.end());
  }
  acq::BoardMeta meta;
  meta.serial = capture.serial;
  meta.firstIndex = a;
  meta.rateHz = capture.rateHz;
  meta.voltsPerCode = capture.voltsPerCode;
  meta.rangeV = capture.rangeV;
  meta.oversampling = capture.oversampling;
  meta.channels = capture.channels;  // blocks stay eight wide; the sink keeps these columns
  meta.startNs = ns_of(capture, a);
  meta.libraryVersion = acq::library_version();
  meta.driverVersion = capture.driverVersion;
  meta.firmwareVersion = capture.firmwareVersion;
  meta.config = capture.config;
  meta.requested = b > a ? b - a : 0;  // the window, as it was when the save began
  sink.begin({meta});

  std::vector<acq::BoardTotals> totals(1);
  try {
    copy_window(capture, a, b, sink, totals[0]);
    sink.flush();
  } catch (const std::exception&) {
    // The file says how it ended: cut back to the rows wholly written.
    sink.cut_back(totals);
    totals[0].end = acq::EndReason::WriteFailed;
    try {
      sink.finish(totals, acq::FileEnd::Incomplete);
    } catch (const std::exception&) {  // the first failure is the one to tell
    }
    throw;
  }
  totals[0].end = acq::EndReason::Finished;  // a saved window is a whole file, however the run goes on
  sink.finish(totals, acq::FileEnd::Complete);
}

}  // namespace kavrix::scope
