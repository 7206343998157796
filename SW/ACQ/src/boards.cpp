/*
 * Probes the driver's board indexes 0 to 9 and turns the answers into entries of serial and state.
 * only_board builds on that list to pick a board when none was named, and refuses when there is no
 * board or more than one. Serials are upper-cased as they are listed.
 */
#include "kavrix/acq/boards.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "KavrixIO.h"
#include "kavrix/acq/error.hpp"
#include "kavrix/acq/utf8_text.hpp"

namespace kavrix::acq {

std::vector<BoardEntry> list_boards() {
  std::vector<BoardEntry> boards;
  for (uint8_t i = 0; i < 10; ++i) {
    char serial[16] = {};
    const uint8_t state = Kavrix_GetSerialNo(i, serial);
    // Skipped indexes leave gaps, so a board's place in the vector need not be its index.
    if (state != DEV_EXIST_UNOPENED && state != DEV_EXIST_OPENED) continue;
    serial[sizeof serial - 1] = '\0';
    boards.push_back({i, upper_serial(serial),
                      state == DEV_EXIST_OPENED ? BoardState::Busy : BoardState::Available});
  }
  return boards;
}

std::string library_version() {
  char text[64] = {};
  if (!Kavrix_GetVersion(0, 0, text)) return {};
  return device_text(std::string_view(text, sizeof text - 1));
}

std::string upper_serial(std::string serial) {
  // Through unsigned char, since std::toupper is undefined for negative values.
  std::transform(serial.begin(), serial.end(), serial.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return serial;
}

std::string only_board() {
  const auto boards = list_boards();
  if (boards.empty()) throw Error(ErrorKind::NoBoard, "no board is present (plug one in, or check with: kavrix list)");
  // Busy boards count too: one available and one busy is still a choice to make.
  if (boards.size() > 1) {
    std::string names;
    for (const auto& b : boards) names += (names.empty() ? "" : ", ") + b.serial;
    throw Error(ErrorKind::BadSetting, "several boards are present (" + names + "); choose one with -d SERIAL");
  }
  return boards.front().serial;
}

std::string_view state_name(BoardState s) { return s == BoardState::Busy ? "busy" : "available"; }

}  // namespace kavrix::acq
