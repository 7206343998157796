// libKavrixIO.so loaded with dlopen after the caller has pointed
// XDG_RUNTIME_DIR at its runtime directory (the library's constructor reads
// it), with its log in a working directory of its own, and every export
// resolved. For the soak program and the latency benchmarks.
#pragma once

#include <dlfcn.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "KavrixIO.h"

namespace kavrix::bench {

class LibraryLoader {
 public:
  // Loads the library with `workDir` as the working directory (made when
  // missing); the previous working directory comes back on destruction.
  explicit LibraryLoader(const std::string& workDir) : workDir_(workDir) {
    std::filesystem::create_directories(workDir_);
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(workDir_);
    handle_ = ::dlopen(KAVRIX_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      std::filesystem::current_path(oldCwd_);
      throw std::runtime_error(::dlerror());
    }
#define KAVRIX_RESOLVE(name) name = resolve<decltype(&::name)>(#name);
    KAVRIX_RESOLVE(Kavrix_OpenDevice)
    KAVRIX_RESOLVE(Kavrix_OpenDeviceByNumber)
    KAVRIX_RESOLVE(Kavrix_CloseDevice)
    KAVRIX_RESOLVE(Kavrix_ADCSetConfig)
    KAVRIX_RESOLVE(Kavrix_ADCRead)
    KAVRIX_RESOLVE(Kavrix_ADCStart)
    KAVRIX_RESOLVE(Kavrix_ADCStop)
    KAVRIX_RESOLVE(Kavrix_InitFIFO)
    KAVRIX_RESOLVE(Kavrix_GetFIFOLeft)
    KAVRIX_RESOLVE(Kavrix_ReadFIFO)
    KAVRIX_RESOLVE(Kavrix_SetUSBNotify)
    KAVRIX_RESOLVE(Kavrix_GetSerialNo)
    KAVRIX_RESOLVE(Kavrix_GetFIFOStatus)
    KAVRIX_RESOLVE(Kavrix_ReadFIFORun)
    KAVRIX_RESOLVE(Kavrix_ReadFIFORunWait)
#undef KAVRIX_RESOLVE
  }
  ~LibraryLoader() {
    ::dlclose(handle_);
    std::error_code ignored;
    std::filesystem::current_path(oldCwd_, ignored);
  }
  LibraryLoader(const LibraryLoader&) = delete;
  LibraryLoader& operator=(const LibraryLoader&) = delete;

  // Opens the first board; the library itself waits for its monitor's
  // first enumeration after load.
  uint8_t open_first() {
    const uint8_t index = Kavrix_OpenDevice();
    if (index == KAVRIX_NO_DEVICE) throw std::runtime_error("no board to open");
    return index;
  }

  decltype(&::Kavrix_OpenDevice) Kavrix_OpenDevice = nullptr;
  decltype(&::Kavrix_OpenDeviceByNumber) Kavrix_OpenDeviceByNumber = nullptr;
  decltype(&::Kavrix_CloseDevice) Kavrix_CloseDevice = nullptr;
  decltype(&::Kavrix_ADCSetConfig) Kavrix_ADCSetConfig = nullptr;
  decltype(&::Kavrix_ADCRead) Kavrix_ADCRead = nullptr;
  decltype(&::Kavrix_ADCStart) Kavrix_ADCStart = nullptr;
  decltype(&::Kavrix_ADCStop) Kavrix_ADCStop = nullptr;
  decltype(&::Kavrix_InitFIFO) Kavrix_InitFIFO = nullptr;
  decltype(&::Kavrix_GetFIFOLeft) Kavrix_GetFIFOLeft = nullptr;
  decltype(&::Kavrix_ReadFIFO) Kavrix_ReadFIFO = nullptr;
  decltype(&::Kavrix_SetUSBNotify) Kavrix_SetUSBNotify = nullptr;
  decltype(&::Kavrix_GetSerialNo) Kavrix_GetSerialNo = nullptr;
  decltype(&::Kavrix_GetFIFOStatus) Kavrix_GetFIFOStatus = nullptr;
  decltype(&::Kavrix_ReadFIFORun) Kavrix_ReadFIFORun = nullptr;
  decltype(&::Kavrix_ReadFIFORunWait) Kavrix_ReadFIFORunWait = nullptr;

 private:
  template <class F>
  F resolve(const char* name) {
    void* f = ::dlsym(handle_, name);
    if (f == nullptr) throw std::runtime_error(std::string("missing export ") + name);
    return reinterpret_cast<F>(f);
  }

  std::string workDir_;
  std::filesystem::path oldCwd_;
  void* handle_ = nullptr;
};

}  // namespace kavrix::bench
