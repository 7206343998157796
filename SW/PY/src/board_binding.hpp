// kavrix._Board: one open board, and the one stream that may run on it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "block_reader.hpp"
#include "py_common.hpp"

namespace kavrix::pyext {

class PyBoard {
 public:
  explicit PyBoard(const std::string& serial);
  ~PyBoard() { close(); }
  PyBoard(const PyBoard&) = delete;
  PyBoard& operator=(const PyBoard&) = delete;

  // The open board; throws kavrix.Error once closed.
  const std::shared_ptr<acq::Board>& board() const;
  const std::string& serial() const { return serial_; }
  // Throws kavrix.Error while a stream runs: sampling holds the board.
  void check_idle() const;
  // Starts the board's stream (one at a time).
  std::shared_ptr<BlockReader> start_stream(const ReaderOptions& o);
  // Stops a stream that runs, then closes the board. Idempotent.
  void close();

 private:
  std::string serial_;
  std::shared_ptr<acq::Board> board_;
  std::weak_ptr<BlockReader> stream_;
};

// The settings dict of a configuration, as Board.settings gives it.
py::dict settings_of(const ADCConfig& c);

// A _Stream over `reader`, whose blocks carry `channels` columns.
py::object make_stream(std::shared_ptr<BlockReader> reader, bool volts, std::size_t channels);

void bind_board(py::module_& m);

}  // namespace kavrix::pyext
