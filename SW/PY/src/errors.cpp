/*
 * Registers with pybind11 a translator that turns the library's exceptions into Python ones:
 * acq::Error by its kind, acq::TooLarge as MemoryError.
 */
#include "errors.hpp"

#include "kavrix/acq/error.hpp"
#include "kavrix/acq/memory_bound.hpp"

namespace kavrix::pyext {

namespace {

const char* class_name(acq::ErrorKind kind) {
  switch (kind) {
    case acq::ErrorKind::NoBoard: return "NoBoardError";
    case acq::ErrorKind::Busy: return "BoardBusyError";
    case acq::ErrorKind::BadSetting: return "SettingsError";
    case acq::ErrorKind::BoardLeft: return "BoardGoneError";
    case acq::ErrorKind::Device:
    // Kinds without a class of their own leave the switch and get the base class.
    case acq::ErrorKind::Output: break;
  }
  return "Error";
}

}  // namespace

void register_errors() {
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      // An exception that neither handler matches leaves the lambda, and pybind11 passes it to the
      // next translator.
      if (p) std::rethrow_exception(p);
    } catch (const acq::Error& e) {
      // The classes live in Python, where subclassing ValueError is one line.
      py::object cls = py::module_::import("kavrix._types").attr(class_name(e.kind()));
      PyErr_SetString(cls.ptr(), e.what());
    } catch (const acq::TooLarge& e) {
      PyErr_SetString(PyExc_MemoryError, e.what());
    }
  });
}

}  // namespace kavrix::pyext
