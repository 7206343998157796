// What every part of the extension shares: the pybind11 names, handing a
// vector or ring memory to NumPy without a copy, and the wait that keeps Ctrl-C working.
#pragma once

#include <chrono>
#include <cmath>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <memory>
#include <vector>

#include "kavrix/acq/sample_ring.hpp"

namespace kavrix::pyext {

namespace py = pybind11;

// The longest a wait runs without the interpreter looking at its signals.
inline constexpr std::chrono::milliseconds kSignalPoll{100};

// An array over `v`'s memory; the array owns the vector from now on.
template <class T>
py::array_t<T> to_array(std::vector<T>&& v, std::vector<py::ssize_t> shape) {
  if (v.empty()) return py::array_t<T>(shape);  // NumPy makes its own empty buffer
  auto owner = std::make_unique<std::vector<T>>(std::move(v));
  const T* data = owner->data();
  // The capsule frees the vector when the last array over it goes.
  py::capsule base(owner.get(), [](void* p) { std::unique_ptr<std::vector<T>>(static_cast<std::vector<T>*>(p)); });
  owner.release();
  return py::array_t<T>(shape, data, base);
}

// An array over the first `count` elements of `data`; the array owns them from now on.
template <class T>
py::array_t<T> to_array(std::unique_ptr<T[]>&& data, std::vector<py::ssize_t> shape) {
  if (!data) return py::array_t<T>(shape);
  const T* p = data.get();
  py::capsule base(p, [](void* q) { std::unique_ptr<T[]>(static_cast<T*>(q)); });
  data.release();
  return py::array_t<T>(shape, p, base);
}

// An array over ring memory at `codes`; it keeps `holds` (and so that memory
// and its room in the ring) until the last array over it goes.
inline py::array_t<int16_t> view_array(const int16_t* codes, std::vector<acq::RingHold>&& holds,
                                       std::vector<py::ssize_t> shape) {
  auto owner = std::make_unique<std::vector<acq::RingHold>>(std::move(holds));
  py::capsule base(owner.get(), [](void* p) { std::unique_ptr<std::vector<acq::RingHold>>(static_cast<std::vector<acq::RingHold>*>(p)); });
  owner.release();
  return py::array_t<int16_t>(shape, codes, base);
}

// Waits for `wakeup` to move past `seen`, at most kSignalPoll, without the GIL.
// A latency given in seconds (checked by the Python layer: 0.00025 to 1).
inline std::chrono::microseconds latency_from_seconds(double seconds) {
  return std::chrono::microseconds(static_cast<int64_t>(std::llround(seconds * 1e6)));
}

inline void wait_released(acq::Wakeup& wakeup, uint64_t seen) {
  py::gil_scoped_release nogil;
  wakeup.wait(seen, kSignalPoll);
}

}  // namespace kavrix::pyext
