/*
 * Implements the Python handle of one board: it opens the device, lets one stream or recording at
 * a time run on it, and closes it. Calls that wait on the library follow one pattern: take a
 * shared_ptr to the board under the GIL, release the GIL for the call, then build Python objects
 * once it is held again. Streams and recordings are remembered only through weak pointers, so an
 * abandoned one stops counting as busy by itself.
 */
#include "board_binding.hpp"

#include <algorithm>
#include <variant>

#include "kavrix/acq/boards.hpp"
#include "kavrix/acq/error.hpp"
#include "kavrix/acq/settings.hpp"

namespace kavrix::pyext {

PyBoard::PyBoard(const std::string& serial) : serial_(acq::upper_serial(serial)) {
  std::shared_ptr<acq::Board> opened;
  {
    py::gil_scoped_release nogil;  // the open may wait for the device table
    opened = std::make_shared<acq::Board>(serial_);
  }
  board_ = std::move(opened);
}

std::shared_ptr<acq::Board> PyBoard::board() const {
  if (!board_) throw acq::Error(acq::ErrorKind::Device, "board " + serial_ + ": closed (open it again)");
  return board_;
}

void PyBoard::check_idle() const {
  board();
  const auto s = stream_.lock();
  // starting_ covers the time when start_stream() has released the GIL but stream_ is not set yet.
  // A stream that has finished no longer counts, even if Python still holds it.
  if (starting_ || (s && !s->finished()))
    throw acq::Error(acq::ErrorKind::Device,
                     "board " + serial_ + ": a stream is running on it (stop it or let it end first)");
  if (!recording_.expired())
    throw acq::Error(acq::ErrorKind::Device,
                     "board " + serial_ + ": a recording is running on it (let it end first)");
}

std::shared_ptr<BlockReader> PyBoard::start_stream(const ReaderOptions& o) {
  check_idle();
  const std::shared_ptr<acq::Board> board = this->board();
  std::shared_ptr<BlockReader> r;
  // No GIL release lies between check_idle() and this line, so two threads cannot both pass the
  // check.
  starting_ = true;
  try {
    py::gil_scoped_release nogil;
    r = std::make_shared<BlockReader>(board, o);
  } catch (...) {
    // Unwinding has destroyed nogil by now, so the flag is written with the GIL held; left true,
    // it would block the board for good.
    starting_ = false;
    throw;
  }
  starting_ = false;
  // close() could not end this stream itself, since stream_ is set only further down.
  if (!board_) {  // closed while it started: a stream nobody can close would hold the board
    {
      py::gil_scoped_release nogil;
      r->finish();
    }
    this->board();  // throws "closed"
  }
  stream_ = r;
  return r;
}

std::shared_ptr<std::atomic<bool>> PyBoard::begin_recording() {
  check_idle();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  recording_ = flag;
  return flag;
}

void PyBoard::close() {
  // Taken with the GIL; the waits (the stream's end, the device's close) without it.
  const std::shared_ptr<BlockReader> stream = stream_.lock();
  if (const auto recording = recording_.lock()) *recording = true;
  // Emptying board_ makes closed() true at once and leaves a second close() nothing to release.
  std::shared_ptr<acq::Board> board = std::move(board_);
  py::gil_scoped_release nogil;
  if (stream) stream->finish();
  // Explicit, because nogil is destroyed before the locals declared above it: left to the scope's
  // end, the device would close with the GIL held.
  board.reset();  // the last owner closes it: a running call may still hold one
}

py::dict settings_of(const ADCConfig& c) {
  const acq::Described d = acq::describe(c);
  py::dict j;
  for (const auto& [name, value] : acq::setting_values(d)) {
    std::string key(name);  // the flag's name, with Python's '_' for '-'
    std::replace(key.begin(), key.end(), '-', '_');
    std::visit([&](const auto& v) { j[py::str(key)] = v; }, value);
  }
  j["volts_per_code"] = d.voltsPerCode;
  j["config_hex"] = acq::config_hex(c);
  return j;
}

namespace {

ADCConfig config_of(const PyBoard& b) {
  const auto board = b.board();
  py::gil_scoped_release nogil;
  return board->config();
}

}  // namespace

void bind_board(py::module_& m) {
  py::class_<PyBoard>(m, "_Board")
      .def(py::init<const std::string&>(), py::arg("serial"))
      .def_property_readonly("serial", &PyBoard::serial)
      .def_property_readonly("index", [](const PyBoard& b) { return b.board()->index(); })
      .def("close", &PyBoard::close)
      .def_property_readonly("closed", &PyBoard::closed)
      .def("settings", [](const PyBoard& b) { return settings_of(config_of(b)); })
      .def("configure",
           [](PyBoard& b, const std::vector<std::pair<std::string, std::string>>& fields) {
             b.check_idle();
             acq::Settings s;
             // Every field goes into s before the board is touched, so an exception from set()
             // leaves the configuration as it was.
             for (const auto& [name, text] : fields) s.set(name, text);  // the command's own parsing
             const auto board = b.board();
             py::gil_scoped_release nogil;
             board->configure(s);
           })
      .def("versions",
           [](const PyBoard& b) {
             const auto board = b.board();
             std::string lib, drv, fw, fw2;
             {
               py::gil_scoped_release nogil;
               lib = acq::library_version();
               drv = board->version(1);
               fw = board->version(2);
               fw2 = board->version(3);
             }
             py::dict d;
             d["library"] = lib;
             d["driver"] = drv;
             d["firmware"] = fw;
             d["firmware_text2"] = fw2;
             return d;
           })
      .def("read", [](const PyBoard& b, bool raw) -> py::object {
        const auto board = b.board();
        std::array<int16_t, 8> codes{};
        double vpc = 0;
        {
          py::gil_scoped_release nogil;
          codes = board->read();
          if (!raw) vpc = acq::describe(board->config()).voltsPerCode;
        }
        if (raw) return to_array(std::vector<int16_t>(codes.begin(), codes.end()), {8});
        std::vector<double> v(8);
        // For example, at 0.001 volts per code a code of -250 becomes -0.25 V.
        for (int i = 0; i < 8; ++i) v[i] = codes[i] * vpc;
        return to_array(std::move(v), {8});
      }, py::arg("raw") = false);
}

}  // namespace kavrix::pyext
