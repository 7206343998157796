// The conversions of a window written through the acquisition library's
// file writers, holes as loss records.
#pragma once

#include <cstdint>
#include <string>

#include <kavrix/acq/formats.hpp>

#include "acquisition.hpp"

namespace kavrix::scope {

// Writes indexes [a, b) of `capture` (those still held) to `path`,
// replacing it. HDF5 or CSV (volts). Throws acq::Error.
void write_window(Capture& capture, uint64_t a, uint64_t b, const std::string& path, acq::Format format);

}  // namespace kavrix::scope
