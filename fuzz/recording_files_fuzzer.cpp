// The readers of recordings, against damaged and hostile files. Input: one
// byte for the format (modulo 3: CSV, HDF5, bin), then the file's bytes;
// for bin, the .bin, its .json and its journal, separated by "\n#~\n". The
// files are written to a private directory and read back with
// read_recording(). A load ends in rows that hang together or in Error:
// another exception escapes and a broken promise traps.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "kavrix/acq/error.hpp"
#include "kavrix/acq/recording_reader.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

const std::string& directory() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/kavrix-fuzz-recording-XXXXXX";
    check(::mkdtemp(tmpl) != nullptr);
    return std::string(tmpl);
  }();
  return dir;
}

void put(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The next part of a bin input, up to the separator.
std::string_view part(std::string_view& rest) {
  constexpr std::string_view kSeparator = "\n#~\n";
  const auto at = rest.find(kSeparator);
  const std::string_view p = rest.substr(0, at);
  rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + kSeparator.size());
  return p;
}

}  // namespace

// HDF5 1.10 keeps some of its own allocations when it fails on a damaged
// file; those are its leaks, not the reader's (whose identifiers are all
// closed by their owners).
extern "C" const char* __lsan_default_suppressions() { return "leak:libhdf5\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string base = directory() + "/r";
  std::string path;
  switch (data[0] % 3) {
    case 0:
      path = base + ".csv";
      put(path, rest);
      break;
    case 1:
      path = base + ".h5";
      put(path, rest);
      break;
    default:
      path = base + ".bin";
      put(path, part(rest));
      put(path + ".json", part(rest));
      put(path + ".jsonl", part(rest));
      break;
  }
  try {
    const kavrix::acq::ReadBack r = kavrix::acq::read_recording(path, "");
    check(!r.channels.empty());
    check((r.hasCodes ? r.codes.size() : r.volts.size()) == r.rows * r.channels.size());
    check(r.index.size() == r.rows);
    for (std::size_t i = 1; i < r.rows; ++i) check(r.index[i - 1] < r.index[i]);
  } catch (const kavrix::acq::Error&) {
  }
  return 0;
}
