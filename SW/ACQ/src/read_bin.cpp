// bin read back: the codes from PATH, the metadata from PATH.json and, for a
// recording whose writer did not finish, the holes from the journal the
// JSON names (one JSON object per line beside it). Every count is checked
// against what the files hold before anything is sized from it.
#include <bit>
#include <fstream>
#include <nlohmann/json.hpp>

#include "kavrix/acq/block.hpp"
#include "read_formats.hpp"

namespace kavrix::acq::detail {

namespace {

using nlohmann::json;

struct NotMetadata {
  std::string why;
};

// A JSON document at most a few levels deep; the host times, which the
// reader does not give back, are skipped as they are parsed.
json parse_metadata(std::istream& in) {
  const json::parser_callback_t keep = [](int depth, json::parse_event_t event, json& parsed) {
    if (depth > 8) throw NotMetadata{"it nests deeper than the recorder's metadata"};
    return !(depth == 1 && event == json::parse_event_t::key && parsed == "host_time");
  };
  return json::parse(in, keep);
}

uint64_t whole(const json& j, const char* key) {
  const json& v = j.at(key);
  if (!v.is_number_unsigned()) throw NotMetadata{std::string(key) + " is not a whole number"};
  return v.get<uint64_t>();
}

double non_negative(const json& j, const char* key) {
  const json& v = j.at(key);
  if (!v.is_number() || !(v.get<double>() >= 0) || !std::isfinite(v.get<double>()))
    throw NotMetadata{std::string(key) + " is not a number of 0 or more"};
  return v.get<double>();
}

std::string text(const json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end()) return "";
  if (!it->is_string()) throw NotMetadata{std::string(key) + " is not text"};
  return it->get<std::string>();
}

// [first, count, cause] as the writer stores a hole.
bool hole(const json& g, Loss& out) {
  if (!g.is_array() || g.size() != 3 || !g[0].is_number_unsigned() || !g[1].is_number_unsigned() ||
      !g[2].is_number_unsigned())
    return false;
  out = {g[0].get<uint64_t>(), g[1].get<uint64_t>(), cause_of(g[2].get<uint64_t>())};
  return true;
}

// The holes of a recording still being written (or killed): one JSON
// object per line, appended. A last line that is cut or unreadable is what
// a killed writer leaves; any other unreadable line is damage.
void read_journal(const std::string& path, const std::string& journal, std::vector<Loss>& gaps) {
  std::ifstream in(journal, std::ios::binary);
  if (!in) unreadable(path, "its journal " + journal + " is missing");
  std::string line;
  uint64_t lineNo = 0, badLine = 0;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // no newline: cut off while it was written
    ++lineNo;
    if (badLine) unreadable(path, "line " + std::to_string(badLine) + " of its journal " + journal + " is damaged");
    const json j = json::parse(line, nullptr, false);
    Loss l{};
    if (j.is_discarded() || !j.is_object()) badLine = lineNo;
    else if (const auto g = j.find("gap"); g != j.end()) {
      if (hole(*g, l)) gaps.push_back(l);
      else badLine = lineNo;
    }
  }
  if (in.bad()) unreadable(path, "reading its journal " + journal + " failed");
}

// The journal is named by its basename and lives beside the recording: a
// name that points elsewhere is not one the writer gave.
std::string journal_path(const std::string& path, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    throw NotMetadata{"its journal is not a file beside it"};
  const auto slash = path.rfind('/');
  return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + name;
}

}  // namespace

ReadBack read_bin(const std::string& path) {
  const std::string side = path + ".json";
  require_regular(path, side, "its metadata " + side + " is missing (a recording to a pipe has none)");
  std::ifstream meta(side, std::ios::binary);
  if (!meta) unreadable(path, "its metadata " + side + " is missing (a recording to a pipe has none)");
  ReadBack r;
  uint64_t rowsSaid = 0;
  bool saysRows = false;
  try {
    const json j = parse_metadata(meta);
    if (!j.is_object()) throw NotMetadata{"it is not a JSON object"};
    r.serial = text(j, "serial");
    r.firstIndex = whole(j, "first_index");
    r.rateHz = non_negative(j, "rate_hz");
    r.voltsPerCode = non_negative(j, "volts_per_code");
    const json& channels = j.at("channels");
    if (!channels.is_array() || channels.empty() || channels.size() > static_cast<std::size_t>(kChannels))
      throw NotMetadata{"channels is not a list of 1 to " + std::to_string(kChannels) + " names"};
    for (const json& c : channels) {
      if (!c.is_string()) throw NotMetadata{"a channel name is not text"};
      r.channels.push_back(c.get<std::string>());
    }
    r.startUtc = text(j, "start_utc");
    r.complete = j.contains("complete") && whole(j, "complete") != 0;
    r.endReason = text(j, "end_reason");
    if (!r.endReason.empty() && !end_reason_word(r.endReason))
      throw NotMetadata{"end_reason " + in_quotes(r.endReason) + " is not one a writer gives"};
    if (j.contains("requested")) r.requested = whole(j, "requested");
    if ((saysRows = j.contains("rows"))) rowsSaid = whole(j, "rows");
    if (const auto gaps = j.find("gaps"); gaps != j.end()) {
      if (!gaps->is_array()) throw NotMetadata{"gaps is not a list"};
      for (const json& g : *gaps) {
        Loss l{};
        if (!hole(g, l)) throw NotMetadata{"a gap is not [first, count, cause]"};
        r.gaps.push_back(l);
      }
    } else if (j.contains("journal")) {
      // Written while recording: the holes so far are in the journal, and
      // the writer has not closed the file.
      const std::string journal = journal_path(path, text(j, "journal"));
      require_regular(path, journal, "its journal " + journal + " is missing");
      read_journal(path, journal, r.gaps);
      r.complete = false;
      r.endReason.clear();
    } else {
      throw NotMetadata{"it has neither gaps nor a journal"};
    }
  } catch (const NotMetadata& e) {
    unreadable(path, side + " is not the recorder's metadata (" + e.why + ")");
  } catch (const json::exception& e) {
    unreadable(path, side + " is not the recorder's metadata (" + e.what() + ")");
  }

  const uint64_t size = require_regular(path, path, "it does not open");
  std::ifstream in(path, std::ios::binary);
  if (!in) unreadable(path, "it does not open");
  const uint64_t rowBytes = 2 * r.channels.size();
  r.rows = static_cast<std::size_t>(size / rowBytes);
  // A killed writer may stop within a row, which is then left out; a
  // closed file holds whole rows, as many as its metadata says.
  if (r.complete && size % rowBytes != 0)
    unreadable(path, "its length is not a whole number of rows of " + std::to_string(r.channels.size()) + " channels");
  if (r.complete && saysRows && rowsSaid != r.rows)
    unreadable(path, "it holds " + std::to_string(r.rows) + " rows where " + side + " says " +
                         std::to_string(rowsSaid) + " (was it cut or changed?)");
  r.codes.resize(r.rows * r.channels.size());
  if (!r.codes.empty() && !in.read(reinterpret_cast<char*>(r.codes.data()), static_cast<std::streamsize>(r.codes.size() * 2)))
    unreadable(path, "reading it failed");
  if constexpr (std::endian::native != std::endian::little)  // the file is little-endian on every host
    for (int16_t& c : r.codes) c = static_cast<int16_t>(static_cast<uint16_t>(c) << 8 | static_cast<uint16_t>(c) >> 8);
  return r;
}

}  // namespace kavrix::acq::detail
