// kavrix._Board: one open board, and the one stream or recording that may
// run on it.
//
// Threads: every member is read and written with the GIL held. A call that
// releases the GIL first takes its own reference to the board (board()), so
// a close() from another thread meanwhile only drops the binding's
// reference: the device closes when the last running call lets go.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "kavrix/acq/block_reader.hpp"
#include "py_common.hpp"

namespace kavrix::pyext {

using acq::BlockReader;
using acq::OutBlock;
using acq::ReaderOptions;

class PyBoard {
 public:
  explicit PyBoard(const std::string& serial);
  ~PyBoard() { close(); }
  PyBoard(const PyBoard&) = delete;
  PyBoard& operator=(const PyBoard&) = delete;

  // The open board, as a reference of the caller's own (keep it across a
  // GIL release); throws kavrix.Error once closed.
  std::shared_ptr<acq::Board> board() const;
  bool closed() const { return !board_; }
  const std::string& serial() const { return serial_; }
  // Throws kavrix.Error when closed, or while a stream or a recording runs:
  // sampling holds the board.
  void check_idle() const;
  // Starts the board's stream (one at a time). Throws kavrix.Error when the
  // board is busy, or was closed while the stream started.
  std::shared_ptr<BlockReader> start_stream(const ReaderOptions& o);
  // Marks a recording as running until the returned flag goes; close() sets
  // the flag, and the recording's loop then stops it. Throws as check_idle().
  std::shared_ptr<std::atomic<bool>> begin_recording();
  // Ends a stream that runs (its next() then ends), asks a running
  // recording to stop, and lets go of the board. Idempotent; any thread.
  void close();

 private:
  std::string serial_;
  std::shared_ptr<acq::Board> board_;
  std::weak_ptr<BlockReader> stream_;
  std::weak_ptr<std::atomic<bool>> recording_;
  bool starting_ = false;  // a stream is being started without the GIL
};

// The settings dict of a configuration, as Board.settings gives it.
py::dict settings_of(const ADCConfig& c);

// A _Stream over `reader`, whose blocks carry `channels` columns.
py::object make_block_iterator(std::shared_ptr<BlockReader> reader);

void bind_board(py::module_& m);

}  // namespace kavrix::pyext
