// Every export of libKavrixIO.so as a function pointer, resolved with dlsym
// from a library that the test loaded with dlopen.
#pragma once

#include <string>
#include <vector>

#include "KavrixIO.h"

#define KAVRIX_TEST_EXPORTS(X) \
  X(Kavrix_OpenDevice)         \
  X(Kavrix_OpenDeviceByNumber) \
  X(Kavrix_CloseDevice)        \
  X(Kavrix_CloseDeviceByNumber) \
  X(Kavrix_ADCSetConfig)       \
  X(Kavrix_ADCGetConfig)       \
  X(Kavrix_ADCRead)            \
  X(Kavrix_ADCStart)           \
  X(Kavrix_ADCStop)            \
  X(Kavrix_ADCStandBy)         \
  X(Kavrix_ADCReset)           \
  X(Kavrix_ADCCancel)          \
  X(Kavrix_InitFIFO)           \
  X(Kavrix_GetFIFOLeft)        \
  X(Kavrix_ReadFIFO)           \
  X(Kavrix_GetFIFOStatus)      \
  X(Kavrix_ReadFIFORun)        \
  X(Kavrix_ReadFIFORunWait)    \
  X(Kavrix_GetVersion)         \
  X(Kavrix_GetSerialNo)        \
  X(Kavrix_DFUMode)            \
  X(Kavrix_DFUPinSet)          \
  X(Kavrix_DFUPinGet)          \
  X(Kavrix_SetUSBNotify)

namespace kavrix::test {

struct KavrixApi {
#define KAVRIX_TEST_MEMBER(name) decltype(&::name) name = nullptr;
  KAVRIX_TEST_EXPORTS(KAVRIX_TEST_MEMBER)
#undef KAVRIX_TEST_MEMBER
};

// Resolves every export from a dlopen handle. Names that were not found are
// listed in `missing` and their pointers stay null.
KavrixApi resolve_exports(void* library, std::vector<std::string>& missing);

// The names of all exports the public header declares.
std::vector<std::string> export_names();

}  // namespace kavrix::test
