/*
 * Looks a text up among the table's paths; null skips the search, since no string_view may be
 * built from it.
 */
#include "table/find_dev_index.hpp"

#include "KavrixIO.h"
#include "base/write_log.hpp"
#include "table/slot_updates.hpp"

namespace kavrix::lib {

uint8_t FindDevIndex(const char* text) noexcept {
  WriteLog("%s++\n", "FindDevIndex");
  const uint8_t index = text != nullptr ? find_slot_containing(text) : KAVRIX_NO_DEVICE;
  WriteLog("%s--\n", "FindDevIndex");
  return index;
}

}  // namespace kavrix::lib
