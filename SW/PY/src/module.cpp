// The extension module kavrix._kavrix. The package's __init__ sets
// KAVRIX_LOG before importing it, because libKavrixIO opens its log while it
// loads, and this module links it.
#include "board_binding.hpp"
#include "errors.hpp"
#include "kavrix/acq/boards.hpp"
#include "kavrix/acq/hotplug.hpp"
#include "kavrix/acq/memory_bound.hpp"

namespace kavrix::pyext {
void bind_stream(py::module_& m);
void bind_record(py::module_& m);
void bind_remote(py::module_& m);
}  // namespace kavrix::pyext

namespace py = pybind11;
using namespace kavrix;

PYBIND11_MODULE(_kavrix, m) {
  m.doc() = "The kavrix extension: boards, streams and recordings over libkavrix-acq (use the package kavrix)";
  m.attr("__version__") = KAVRIX_PY_VERSION;
  pyext::register_errors();
  // The per-call trace stays off unless asked for, as in the kavrix command.
  acq::set_trace(false);

  m.def("boards", [] {
    std::vector<acq::BoardEntry> list;
    {
      py::gil_scoped_release nogil;
      list = acq::list_boards();
    }
    py::list out;
    for (const auto& b : list) out.append(py::make_tuple(b.index, b.serial, std::string(acq::state_name(b.state))));
    return out;
  });
  m.def("library_version", [] {
    py::gil_scoped_release nogil;
    return acq::library_version();
  });
  m.def("set_trace", [](bool on) { acq::set_trace(on); }, py::arg("on"));
  m.def("_check_fits", &acq::check_fits, py::arg("what"), py::arg("count"), py::arg("item_bytes"));

  pyext::bind_board(m);
  pyext::bind_stream(m);
  pyext::bind_record(m);
#ifdef KAVRIX_HAVE_NATS
  pyext::bind_remote(m);
#endif
}
