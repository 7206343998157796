// The driver's sample FIFO: initialise, level, drain. Each call is at most
// one bare request; the library keeps nothing of the FIFO.
#include "transport/command_frame.hpp"

#include <KavrixIO.h>

#include <kavrix/driver_protocol.hpp>

static_assert(sizeof(KavrixFIFOStatus) == kavrix::proto::kFifoStatusBytes, "the status record is the driver's");

using kavrix::lib::CommandId;
using kavrix::lib::run_command;
using kavrix::lib::command;

extern "C" {

uint8_t Kavrix_InitFIFO(uint8_t byIndex) { return run_command(command(CommandId::InitFIFO), byIndex); }

uint8_t Kavrix_GetFIFOLeft(uint8_t byIndex, uint32_t* pdwLeft) {
  return run_command(command(CommandId::GetFIFOLeft), byIndex, {.returned = pdwLeft});
}

// The caller's buffer is the request's output buffer, whatever its size:
// one request, no copy.
uint8_t Kavrix_ReadFIFO(uint8_t byIndex, uint8_t* pBuffer, uint32_t dwSize, uint32_t* pdwRead) {
  return run_command(command(CommandId::ReadFIFO), byIndex,
                     {.out = pBuffer, .outLength = dwSize, .returned = pdwRead});
}

// Loss-exact streaming: the status record, and one run of consecutive
// conversions with the index of its first.
uint8_t Kavrix_GetFIFOStatus(uint8_t byIndex, KavrixFIFOStatus* pStatus) {
  return run_command(command(CommandId::GetFIFOStatus), byIndex,
                     {.out = pStatus, .outLength = sizeof(KavrixFIFOStatus)});
}

uint8_t Kavrix_ReadFIFORun(uint8_t byIndex, uint8_t* pBuffer, uint32_t dwSize, uint32_t* pdwRead,
                           uint64_t* pqwFirstIndex) {
  return run_command(command(CommandId::ReadFIFORun), byIndex,
                     {.out = pBuffer, .outLength = dwSize, .returned = pdwRead, .index = pqwFirstIndex});
}

// The same with a wait in the driver in front; the status record after it.
uint8_t Kavrix_ReadFIFORunWait(uint8_t byIndex, uint8_t* pBuffer, uint32_t dwSize, uint32_t dwMinBytes,
                               uint32_t dwTimeoutMs, uint32_t* pdwRead, uint64_t* pqwFirstIndex,
                               KavrixFIFOStatus* pStatus) {
  return run_command(command(CommandId::ReadFIFORunWait), byIndex,
                     {.out = pBuffer,
                      .outLength = dwSize,
                      .returned = pdwRead,
                      .index = pqwFirstIndex,
                      .minBytes = dwMinBytes,
                      .waitMs = dwTimeoutMs,
                      .status = pStatus});
}

}  // extern "C"
