// Finding boards: listing never opens one, and a board is named by its
// 8-character serial as Kavrix_GetSerialNo reports it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavrix::acq {

enum class BoardState { Available, Busy };  // slot states 1 and 2

struct BoardEntry {
  uint8_t index;
  std::string serial;
  BoardState state;
};

// The boards in the device table, by index. Never opens a board.
std::vector<BoardEntry> list_boards();

// The library's version text (Kavrix_GetVersion with selector 0), repaired
// as a board's are (device_text).
std::string library_version();

// Upper case, as serials compare.
std::string upper_serial(std::string serial);

// The serial of the one board present: throws Error(NoBoard) when there is
// none and Error(BadSetting) when there are several, naming them.
std::string only_board();

std::string_view state_name(BoardState s);

}  // namespace kavrix::acq
