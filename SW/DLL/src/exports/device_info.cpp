// What a caller is talking to: the library's, the driver's and the
// firmware's version texts, and a board's serial text cut from its path.
#include "base/build_identity.hpp"
#include "monitor/process_monitor.hpp"
#include "base/write_log.hpp"
#include "base/ascii.hpp"
#include "table/slot_access.hpp"
#include "transport/command_frame.hpp"

#include <KavrixIO.h>

#include <kavrix/driver_protocol.hpp>

#include <cstdio>
#include <cstring>
#include <string_view>

namespace kavrix::lib {
namespace {

constexpr const char* kGetVersion = "Kavrix_GetVersion";
constexpr const char* kGetSerialNo = "Kavrix_GetSerialNo";
constexpr uint32_t kVersionBytes = proto::kVersionTextBytes;
constexpr size_t kSerialField = 10;
constexpr size_t kSerialChars = 8;
// The product part of the boards' device match string; the instance
// identifier follows it after one separator.
constexpr std::string_view kSerialMarker = "PID_8001";

uint8_t library_version(uint8_t index, char* buffer) noexcept {
  trace_entry(index, kGetVersion);
  uint8_t result = 0;
  if (buffer != nullptr) {
    std::snprintf(buffer, kVersionBytes, "%s;%s %s", kBuildVersion, build_date(), build_time());
    WriteLog("Kavrix[%d] DLL = %s\n", index, buffer);
    result = 1;
  }
  trace_exit(index, kGetVersion);
  return result;
}

// Bytes 0..9 of `out`: the 8 path characters after the marker and its
// separator, upper-cased, then zeros; ten '-' when the path has no marker.
// The copy stops at the path's end: nothing stale behind it is shown.
void cut_serial(const char (&path)[kSlotPathBytes], char* out) noexcept {
  const std::string_view text(path, ::strnlen(path, sizeof path));
  const size_t at = text.find(kSerialMarker);
  if (at == std::string_view::npos) {
    std::memset(out, '-', kSerialField);
    return;
  }
  const size_t from = at + kSerialMarker.size() + 1;
  const std::string_view serial = from < text.size() ? text.substr(from, kSerialChars) : std::string_view{};
  for (size_t i = 0; i < serial.size(); ++i) {
    out[i] = ascii_upper(serial[i]);
  }
}

}  // namespace
}  // namespace kavrix::lib

using namespace kavrix::lib;

extern "C" {

uint8_t Kavrix_GetVersion(uint8_t byIndex, uint8_t bySelect, char* pBuffer) {
  start_monitor_if_due();
  const CommandIo text{.out = pBuffer, .outLength = kVersionBytes};
  switch (bySelect) {
    case 0: return library_version(byIndex, pBuffer);
    case 1: return run_command(command(CommandId::DriverVersion), byIndex, text);
    case 2: return run_command(command(CommandId::FirmwareVersion), byIndex, text);
    case 3: return run_command(command(CommandId::FirmwareText2), byIndex, text);
    default:
      trace_entry(byIndex, kGetVersion);
      trace_exit(byIndex, kGetVersion);
      return 0;
  }
}

uint8_t Kavrix_GetSerialNo(uint8_t byIndex, char* pBuffer) {
  trace_entry(byIndex, kGetSerialNo);
  await_device_list();
  uint8_t result = 0;
  if (byIndex < kSlotCount && pBuffer != nullptr) {
    std::memset(pBuffer, 0, kSerialField);
    SlotPath slot;
    read_slot_path(byIndex, slot);
    if (slot.status != DEV_NOT_EXIST) {
      cut_serial(slot.szDevPath, pBuffer);
      result = slot.status;
    }
  }
  trace_exit(byIndex, kGetSerialNo);
  return result;
}

}  // extern "C"
