// The conversions of a window written through the acquisition library's
// file writers, holes as loss records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <kavrix/acq/formats.hpp>
#include <kavrix/acq/sink.hpp>

#include "acquisition.hpp"

namespace kavrix::scope {

// The file a window is saved to: `path`, replaced; HDF5 or CSV (volts).
// Throws acq::Error.
std::unique_ptr<acq::Sink> make_window_sink(const std::string& path, acq::Format format);

// Writes indexes [a, b) of `capture` (those still held) into `sink`, which
// it begins and finishes: a finished file of the window's length. The
// capture's lock is taken a chunk at a time, so a running capture goes on.
// Any thread. Throws acq::Error.
void write_window(Capture& capture, uint64_t a, uint64_t b, acq::Sink& sink);
// Both: the window into a new file at `path`.
void write_window(Capture& capture, uint64_t a, uint64_t b, const std::string& path, acq::Format format);

}  // namespace kavrix::scope
