// The choice of a recording's format, as the command and Python make it:
// the name given, else the extension; standard output and its limits; the
// refusals in the caller's words.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kavrix/acq/error.hpp"
#include "kavrix/acq/formats.hpp"

namespace kavrix::acq {
namespace {

constexpr FormatWords kWords{.giveFormat = "give -X", .stdoutFormats = "use -X bin"};

TEST(OutputFormat, NameElseExtensionElseRefusalInTheCallersWords) {
  struct Row {
    const char* name;
    const char* path;
    std::optional<Format> format;  // none: refused with `message`
    const char* message;
  };
  const Row rows[] = {
      {"", "run.h5", Format::Hdf5, ""},
      {"", "dir.v2/RUN.HDF5", Format::Hdf5, ""},
      {"", "run.Csv", Format::Csv, ""},
      {"", "run.wav", Format::Wav, ""},
      {"", "run.bin", Format::Bin, ""},
      {"csv", "run.h5", Format::Csv, ""},  // the name wins over the extension
      {"", "-", Format::Bin, ""},          // standard output: bin unless named
      {"csv", "-", Format::Csv, ""},
      {"", "run.txt", std::nullopt, "cannot tell the format of run.txt from its extension; give -X"},
      {"", "dir.h5/run", std::nullopt, "cannot tell the format of dir.h5/run from its extension; give -X"},
      {"", "run.", std::nullopt, "cannot tell the format of run. from its extension; give -X"},
      {"hdf5", "-", std::nullopt, "hdf5 cannot go to standard output; use -X bin"},
      {"wav", "-", std::nullopt, "wav cannot go to standard output; use -X bin"},
      {"mat", "run.h5", std::nullopt, "format mat is not one of hdf5, csv, wav, bin"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " " + r.path);
    if (r.format) {
      EXPECT_EQ(output_format(r.name, r.path, kWords), *r.format);
      continue;
    }
    try {
      output_format(r.name, r.path, kWords);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::BadSetting);
      EXPECT_EQ(std::string(e.what()), r.message);
    }
  }
}

TEST(OutputFormat, NoStdoutWordsLeaveTheLineBare) {
  try {
    output_format("hdf5", "-", {.giveFormat = "give format="});
    ADD_FAILURE() << "accepted";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "hdf5 cannot go to standard output");
  }
}

}  // namespace
}  // namespace kavrix::acq
