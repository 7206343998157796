// The converter's commands: configuration, single read, start, stop,
// stand-by, reset and the driver's cancel.
#include "transport/command_frame.hpp"

#include <KavrixIO.h>

#include <kavrix/driver_protocol.hpp>

using kavrix::lib::CommandId;
using kavrix::lib::run_command;
using kavrix::lib::command;

extern "C" {

uint8_t Kavrix_ADCSetConfig(uint8_t byIndex, const ADCConfig* pConfig) {
  // The length sent is the size of the caller's struct, so any change to ADCConfig's layout also
  // changes the request.
  return run_command(command(CommandId::ADCSetConfig), byIndex,
                     {.params = pConfig, .paramsLength = sizeof(ADCConfig)});
}

uint8_t Kavrix_ADCGetConfig(uint8_t byIndex, ADCConfig* pConfig) {
  // Here the record is output: the caller's own struct is the reply buffer, with no copy made in
  // this function.
  return run_command(command(CommandId::ADCGetConfig), byIndex,
                     {.out = pConfig, .outLength = sizeof(ADCConfig)});
}

uint8_t Kavrix_ADCRead(uint8_t byIndex, uint16_t* pCodes) {
  // The length counts bytes, not 16-bit codes, and the caller passes no size, so pCodes must have
  // room for kAdcReadReplyBytes.
  return run_command(command(CommandId::ADCRead), byIndex,
                     {.out = pCodes, .outLength = kavrix::proto::kAdcReadReplyBytes});
}

// Start and the four commands below pass no buffers, so run_command's result is all the caller
// gets back.
uint8_t Kavrix_ADCStart(uint8_t byIndex) { return run_command(command(CommandId::ADCStart), byIndex); }

uint8_t Kavrix_ADCStop(uint8_t byIndex) { return run_command(command(CommandId::ADCStop), byIndex); }

uint8_t Kavrix_ADCStandBy(uint8_t byIndex) { return run_command(command(CommandId::ADCStandBy), byIndex); }

uint8_t Kavrix_ADCReset(uint8_t byIndex) { return run_command(command(CommandId::ADCReset), byIndex); }

uint8_t Kavrix_ADCCancel(uint8_t byIndex) { return run_command(command(CommandId::ADCCancel), byIndex); }

}  // extern "C"
