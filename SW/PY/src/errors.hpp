// acq::Error becomes the Python exception class of its kind (kavrix.Error
// and subclasses, defined in kavrix/_types.py), in this one place.
#pragma once

#include "py_common.hpp"

namespace kavrix::pyext {

void register_errors();

}  // namespace kavrix::pyext
