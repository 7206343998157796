// The bytes of the shared device table file, as every process maps them.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "table/device_entry.hpp"
#include "table/slot_access.hpp"

namespace kavrix::lib {

struct TableSlot {
  uint64_t hDevice;           // opaque handle value of the opening process
  char szDevPath[kSlotPathBytes]; // upper case, zero-filled past the text
  uint8_t byStatus;           // DEV_NOT_EXIST, DEV_EXIST_UNOPENED, DEV_EXIST_OPENED
  uint8_t reserved[3];
  int32_t ownerPid;           // the process that opened the board (state 2, or removed while open)
  uint64_t ownerStartTime;
  EntryId entry;              // the instance of the board's dev/ entry this slot describes
};

inline constexpr char kTableMagic[8] = {'K', 'V', 'X', 'T', 'B', 'L', '0', '2'};

struct TableLayout {
  char magic[8];        // written last when the table is made
  uint32_t layoutBytes; // sizeof(TableLayout) of the writer
  uint32_t reserved;
  pthread_mutex_t lock; // process-shared and robust
  uint8_t enumerated;   // set when the first enumeration starts
  TableSlot slots[kSlotCount];
};

}  // namespace kavrix::lib
