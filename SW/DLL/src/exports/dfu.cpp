// The board's firmware-update support: enter DFU mode, set and read the DFU
// pin. The library gives the pin's level no meaning.
#include "transport/command_frame.hpp"

#include <KavrixIO.h>

using kavrix::lib::CommandId;
using kavrix::lib::run_command;
using kavrix::lib::command;

extern "C" {

uint8_t Kavrix_DFUMode(uint8_t byIndex) { return run_command(command(CommandId::DFUMode), byIndex); }

uint8_t Kavrix_DFUPinSet(uint8_t byIndex, uint8_t byLevel) {
  return run_command(command(CommandId::DFUPinSet), byIndex, {.params = &byLevel, .paramsLength = 1});
}

uint8_t Kavrix_DFUPinGet(uint8_t byIndex, uint8_t* pbyLevel) {
  return run_command(command(CommandId::DFUPinGet), byIndex, {.out = pbyLevel, .outLength = 1});
}

}  // extern "C"
