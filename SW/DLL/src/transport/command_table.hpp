// Every command export of the library as one row: how its one request is
// shaped, which group byte and command code it carries, and how a failure
// shows in the log. The exports are rows of this table run by the one
// command frame (command_frame.hpp), not copies of that frame.
#pragma once

#include <kavrix/driver_protocol.hpp>

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace kavrix::lib {

enum class Shape : uint8_t {
  Packet,     // 64-byte command packet by the command request; no reply
  Query,      // 2-byte query by the query request into a 64-byte buffer; byte 0 must repeat the group
  ReadQuery,  // the ADC read query: its 16 reply bytes go straight to the caller, unexamined
  PipeWrite,  // the 64-byte command packet written by UIS_Tx
  Bare,       // a control code alone; output and returned count go to the caller
  Status,     // a control code whose fixed-size record (outLength bytes) goes to the caller whole, or not at all
  RunRead,    // the FIFO run read: index prefix and whole conversions, straight into the caller's buffer
  RunWait,    // the FIFO run wait: a run read with a wait in front and the status record after it
};

enum class ExitAfterFailure : bool { No = false, Yes = true };

enum class CommandId : uint8_t {
  ADCSetConfig,
  ADCGetConfig,
  ADCRead,
  ADCStart,
  ADCStop,
  ADCStandBy,
  ADCReset,
  ADCCancel,
  InitFIFO,
  GetFIFOLeft,
  ReadFIFO,
  DriverVersion,
  FirmwareVersion,
  FirmwareText2,
  DFUMode,
  DFUPinSet,
  DFUPinGet,
  GetFIFOStatus,
  ReadFIFORun,
  ReadFIFORunWait,
};

struct Command {
  CommandId id;           // its own row: the table is indexed by it
  const char* name;       // the export's name, for its trace lines
  Shape shape;
  uint8_t group;          // packet and query shapes
  uint8_t code;
  uint32_t controlCode;   // bare requests
  const char* failWord;   // failure line "<word> fail"; null: none
  ExitAfterFailure exitAfterFailure;
  bool needsOpenedSlot;   // refuse (nothing sent) unless the slot is opened
  const char* textLine;   // a line showing the driver's or firmware's text; null: none
  bool textLineAlways;    // true: whatever the outcome; false: on success only
};

namespace command_rows {
using namespace kavrix::proto;
inline constexpr const char* kIoctl = "DeviceIoControl";
inline constexpr auto kYes = ExitAfterFailure::Yes;
inline constexpr auto kNo = ExitAfterFailure::No;

inline constexpr Command kCommands[] = {
    // id                         name                  shape             group         code                 control code         failure   exit  opened text line                always
    {CommandId::ADCSetConfig,      "Kavrix_ADCSetConfig", Shape::Packet,    kGroupAdc,    kCmdSetConfig,       0,                   kIoctl,   kNo,  false, nullptr,                 false},
    {CommandId::ADCGetConfig,      "Kavrix_ADCGetConfig", Shape::Query,     kGroupAdc,    kCmdGetConfig,       0,                   kIoctl,   kYes, false, nullptr,                 false},
    {CommandId::ADCRead,           "Kavrix_ADCRead",      Shape::ReadQuery, kGroupAdc,    kCmdAdcRead,         0,                   kIoctl,   kYes, false, nullptr,                 false},
    {CommandId::ADCStart,          "Kavrix_ADCStart",     Shape::Packet,    kGroupAdc,    kCmdStart,           0,                   kIoctl,   kYes, false, nullptr,                 false},
    {CommandId::ADCStop,           "Kavrix_ADCStop",      Shape::Packet,    kGroupAdc,    kCmdStop,            0,                   kIoctl,   kYes, false, nullptr,                 false},
    {CommandId::ADCStandBy,        "Kavrix_ADCStandBy",   Shape::Packet,    kGroupAdc,    kCmdStandBy,         0,                   kIoctl,   kNo,  false, nullptr,                 false},
    {CommandId::ADCReset,          "Kavrix_ADCReset",     Shape::PipeWrite, kGroupAdc,    kCmdReset,           0,                   "UIS_Tx", kNo,  false, nullptr,                 false},
    {CommandId::ADCCancel,         "Kavrix_ADCCancel",    Shape::Bare,      0,            0,                   kIoctlCancel,        kIoctl,   kNo,  false, nullptr,                 false},
    {CommandId::InitFIFO,          "Kavrix_InitFIFO",     Shape::Bare,      0,            0,                   kIoctlFifoInit,      nullptr,  kYes, false, nullptr,                 false},
    {CommandId::GetFIFOLeft,       "Kavrix_GetFIFOLeft",  Shape::Bare,      0,            0,                   kIoctlFifoLevel,     nullptr,  kYes, false, nullptr,                 false},
    {CommandId::ReadFIFO,          "Kavrix_ReadFIFO",     Shape::Bare,      0,            0,                   kIoctlFifoRead,      nullptr,  kYes, true,  nullptr,                 false},
    {CommandId::DriverVersion,     "Kavrix_GetVersion",   Shape::Bare,      0,            0,                   kIoctlDriverVersion, nullptr,  kYes, false, "Kavrix[%d] SYS = %s\n", true},
    {CommandId::FirmwareVersion,   "Kavrix_GetVersion",   Shape::Query,     kGroupSystem, kCmdFirmwareVersion, 0,                   kIoctl,   kNo,  false, "Kavrix[%d] MCU = %s\n", false},
    {CommandId::FirmwareText2,     "Kavrix_GetVersion",   Shape::Query,     kGroupSystem, kCmdFirmwareText2,   0,                   kIoctl,   kNo,  false, nullptr,                 false},
    {CommandId::DFUMode,           "Kavrix_DFUMode",      Shape::Packet,    kGroupSystem, kCmdDfuMode,         0,                   kIoctl,   kNo,  false, nullptr,                 false},
    {CommandId::DFUPinSet,         "Kavrix_DFUPinSet",    Shape::Packet,    kGroupAdc,    kCmdDfuPinSet,       0,                   kIoctl,   kNo,  false, nullptr,                 false},
    {CommandId::DFUPinGet,         "Kavrix_DFUPinGet",    Shape::Query,     kGroupAdc,    kCmdDfuPinGet,       0,                   kIoctl,   kNo,  false, nullptr,                 false},
    {CommandId::GetFIFOStatus,     "Kavrix_GetFIFOStatus", Shape::Status,   0,            0,                   kIoctlFifoStatus,    nullptr,  kYes, false, nullptr,                 false},
    {CommandId::ReadFIFORun,       "Kavrix_ReadFIFORun",  Shape::RunRead,   0,            0,                   kIoctlFifoRunRead,   nullptr,  kYes, true,  nullptr,                 false},
    {CommandId::ReadFIFORunWait,   "Kavrix_ReadFIFORunWait", Shape::RunWait, 0,           0,                   kIoctlFifoRunWait,   nullptr,  kYes, true,  nullptr,                 false},
};
}  // namespace command_rows

using command_rows::kCommands;

// Rows are found by position: row i must be the row of id i, and every id
// must have its row.
consteval bool rows_in_id_order() {
  for (size_t i = 0; i < std::size(kCommands); ++i)
    if (static_cast<size_t>(kCommands[i].id) != i) return false;
  return true;
}
static_assert(std::size(kCommands) == static_cast<size_t>(CommandId::ReadFIFORunWait) + 1, "a command id without its row");
static_assert(rows_in_id_order(), "a command row out of its id's place");

constexpr const Command& command(CommandId id) noexcept { return kCommands[static_cast<size_t>(id)]; }

}  // namespace kavrix::lib
