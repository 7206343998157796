// kavrix._Stream: the blocks of one board's stream, one per next().
#include <pybind11/pybind11.h>

#include "board_binding.hpp"
#include "kavrix/acq/error.hpp"

namespace kavrix::pyext {

namespace {

// Turns the reader's polling into Python iteration. Calls into the reader that may take time run
// without the GIL, while tuples and exceptions are made with it held. The reader is shared, and
// finish() may reach it more than once: at the end, from close() and from the destructor.
class PyBlockIterator {
 public:
  // Volts or codes, and how many columns, as the reader was asked.
  explicit PyBlockIterator(std::shared_ptr<BlockReader> reader)
      : reader_(std::move(reader)), volts_(reader_->options().volts), channels_(reader_->options().channels.size()) {}
  // Python destroys the object with the GIL held; finish() runs without it so that other Python
  // threads go on meanwhile.
  ~PyBlockIterator() {
    py::gil_scoped_release nogil;
    reader_->finish();
  }
  PyBlockIterator(const PyBlockIterator&) = delete;
  PyBlockIterator& operator=(const PyBlockIterator&) = delete;

  // (first, data, lost, host_ns) of the next block; StopIteration at the end.
  py::tuple next() {
    for (;;) {
      OutBlock out;
      // Must be read before the poll. Say seen is 7 and the poll finds nothing; if a block then
      // arrives and moves the count to 8, the wait below returns at once. Read after the poll,
      // seen would be 8 and that wake-up would be missed.
      const uint64_t seen = reader_->wakeup().seq();
      BlockReader::Step step;
      {
        py::gil_scoped_release nogil;
        step = reader_->poll(out);
      }
      if (step == BlockReader::Step::Block) return wrap(std::move(out));
      if (step == BlockReader::Step::End) {
        {
          py::gil_scoped_release nogil;
          reader_->finish();
        }
        const acq::SourceEnd& end = reader_->end();
        // A failure is raised once; later calls give a plain StopIteration.
        if (end.failed && !reported_) {
          reported_ = true;
          throw acq::Error(end.boardLeft ? acq::ErrorKind::BoardLeft : acq::ErrorKind::Device, end.error);
        }
        throw py::stop_iteration();
      }
      // Reached only when no block was ready, so a pending signal never discards a block already
      // taken from the reader.
      if (PyErr_CheckSignals() != 0) {
        // Ctrl-C: sampling stops before the exception leaves.
        py::error_already_set e;
        {
          // The error is already held in e, so finish() runs with no Python error set.
          py::gil_scoped_release nogil;
          reader_->finish();
        }
        throw e;
      }
      // Waking promises no block: the loop polls again and, if need be, waits again.
      wait_released(reader_->wakeup(), seen);
    }
  }

  // Doesn't call finish(), unlike close(); next() does that when it meets the end.
  void stop() {
    py::gil_scoped_release nogil;
    reader_->stop();
  }
  void close() {
    py::gil_scoped_release nogil;
    reader_->finish();
  }
  const BlockReader& reader() const { return *reader_; }

 private:
  py::tuple wrap(OutBlock&& out) {
    const auto rows = static_cast<py::ssize_t>(out.rows);
    const auto cols = static_cast<py::ssize_t>(channels_);
    py::object data;
    // A view takes precedence over both vectors. The holds move into the array along with it, to
    // keep the viewed memory alive. Otherwise the vector matching volts_ is handed over.
    if (out.view) data = view_array(out.view, std::move(out.holds), {rows, cols});
    else if (volts_) data = to_array(std::move(out.volts), {rows, cols});
    else data = to_array(std::move(out.codes), {rows, cols});
    // One (first, count, cause) per hole; an empty list when nothing was lost.
    py::list lost;
    for (const auto& l : out.lost) lost.append(py::make_tuple(l.first, l.count, std::string(acq::cause_name(l.cause))));
    return py::make_tuple(out.first, data, lost, out.hostNs);
  }

  std::shared_ptr<BlockReader> reader_;
  bool volts_;
  std::size_t channels_;
  bool reported_ = false;
};

}  // namespace

// Ownership passes to Python. The cast needs the GIL and the _Stream type, so bind_stream must
// have run before a remote run is streamed too.
py::object make_block_iterator(std::shared_ptr<BlockReader> reader) {
  return py::cast(std::make_unique<PyBlockIterator>(std::move(reader)));
}

void bind_stream(py::module_& m) {
  py::class_<PyBlockIterator>(m, "_Stream")
      .def(py::init([](PyBoard& board, std::optional<uint64_t> block, bool volts, std::vector<int> channels,
                       std::optional<uint64_t> samples, double ringSeconds, std::optional<double> latency) {
             ReaderOptions o{block, volts, std::move(channels), samples, ringSeconds};
             if (latency) o.latency = latency_from_seconds(*latency);
             // keep_alive<1, 2> below ties the board (argument 2) to the new stream (1), so Python
             // can't free the board while the stream exists.
             return std::make_unique<PyBlockIterator>(board.start_stream(o));
           }),
           py::arg("board"), py::arg("block"), py::arg("volts"), py::arg("channels"), py::arg("samples"),
           py::arg("ring_seconds"), py::arg("latency") = py::none(), py::keep_alive<1, 2>())
      .def("next", &PyBlockIterator::next)
      .def("stop", &PyBlockIterator::stop)
      .def("close", &PyBlockIterator::close)
      .def_property_readonly("rate_hz", [](const PyBlockIterator& s) { return s.reader().rate_hz(); })
      .def_property_readonly("volts_per_code", [](const PyBlockIterator& s) { return s.reader().volts_per_code(); })
      .def_property_readonly("first_index", [](const PyBlockIterator& s) { return s.reader().first_index(); })
      .def_property_readonly("start_ns", [](const PyBlockIterator& s) { return s.reader().start_ns(); })
      .def_property_readonly("serial", [](const PyBlockIterator& s) { return s.reader().serial(); })
      .def_property_readonly("views", [](const PyBlockIterator& s) { return s.reader().views(); })
      .def_property_readonly("ring_size", [](const PyBlockIterator& s) { return s.reader().ring_capacity(); })
      .def_property_readonly("ring_held", [](const PyBlockIterator& s) { return s.reader().ring_held(); })
      .def_property_readonly("polling_note", [](const PyBlockIterator& s) { return s.reader().polling_note(); });
}

}  // namespace kavrix::pyext
