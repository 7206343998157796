#include "transport/command_frame.hpp"

#include "driver/driver_connection.hpp"
#include "driver/handle_table.hpp"
#include "monitor/process_monitor.hpp"
#include "base/write_log.hpp"
#include "table/slot_access.hpp"
#include "transport/uis_tx.hpp"

#include <KavrixIO.h>

#include <kavrix/driver_protocol.hpp>

#include <algorithm>
#include <cstring>

namespace kavrix::lib {

namespace {

constexpr size_t kMaxShownText = 50;
constexpr size_t kMaxStatusBytes = proto::kFifoStatusBytes;

enum class Outcome { Success, RequestFailed, WrongGroup };

uint64_t get_u64(const uint8_t* p) noexcept {
  return static_cast<uint64_t>(proto::get_u32(p)) | static_cast<uint64_t>(proto::get_u32(p + 4)) << 32;
}

// A control request on a handle of this process; a value that does not
// resolve here fails like an invalid handle, and nothing is sent anywhere.
bool control(uint64_t handle, uint32_t code, const void* in, uint32_t inLength, void* out,
             uint32_t outCapacity, uint32_t* returned, void* prefix = nullptr, uint32_t prefixLength = 0) noexcept {
  const auto connection = resolve_handle(handle);
  return connection && connection->control(code, in, inLength, out, outCapacity, returned, prefix, prefixLength);
}

Outcome issue(const Command& cmd, uint64_t handle, const CommandIo& io) noexcept {
  // A missing buffer fails the request before anything is sent, as the
  // driver call would fail on it.
  if ((io.paramsLength > 0 && io.params == nullptr) || (io.outLength > 0 && io.out == nullptr)) {
    return Outcome::RequestFailed;
  }
  switch (cmd.shape) {
    case Shape::Packet:
    case Shape::PipeWrite: {
      uint8_t packet[proto::kPacketBytes] = {cmd.group, cmd.code};
      const size_t room = proto::kPacketBytes - proto::kPacketParamOffset;
      if (io.paramsLength > 0) {
        std::memcpy(packet + proto::kPacketParamOffset, io.params, std::min<size_t>(io.paramsLength, room));
      }
      const bool ok = cmd.shape == Shape::Packet
                          ? control(handle, proto::kIoctlCommand, packet, sizeof packet, nullptr, 0, nullptr)
                          : UIS_Tx(handle, packet, sizeof packet, kPipeWriteTimeoutMs) == 1;
      return ok ? Outcome::Success : Outcome::RequestFailed;
    }
    case Shape::Query: {
      // One buffer both ways: a reply the driver never wrote leaves the
      // query's own bytes in place, which then pass the group check.
      uint8_t buffer[proto::kPacketBytes] = {cmd.group, cmd.code};
      if (!control(handle, proto::kIoctlQuery, buffer, proto::kQueryBytes, buffer, sizeof buffer, nullptr)) {
        return Outcome::RequestFailed;
      }
      if (buffer[0] != cmd.group) return Outcome::WrongGroup;
      if (io.outLength > 0) std::memcpy(io.out, buffer + 1, std::min<size_t>(io.outLength, sizeof buffer - 1));
      return Outcome::Success;
    }
    case Shape::ReadQuery: {
      const uint8_t query[proto::kQueryBytes] = {cmd.group, cmd.code};
      return control(handle, proto::kIoctlQuery, query, sizeof query, io.out, io.outLength, nullptr)
                 ? Outcome::Success
                 : Outcome::RequestFailed;
    }
    case Shape::Bare: {
      uint32_t returned = 0;
      if (!control(handle, cmd.controlCode, nullptr, 0, io.out, io.outLength, &returned)) {
        return Outcome::RequestFailed;
      }
      if (io.returned != nullptr) *io.returned = returned;
      return Outcome::Success;
    }
    case Shape::Status: {
      // Into this frame's buffer first: a failed request leaves the
      // caller's record untouched.
      uint8_t record[kMaxStatusBytes];
      uint32_t returned = 0;
      if (io.outLength > sizeof record ||
          !control(handle, cmd.controlCode, nullptr, 0, record, io.outLength, &returned) ||
          returned != io.outLength) {
        return Outcome::RequestFailed;
      }
      std::memcpy(io.out, record, io.outLength);
      return Outcome::Success;
    }
    case Shape::RunRead: {
      // Whole conversions only; the index goes to a local of this frame
      // and the conversions straight to the caller.
      if (io.outLength < proto::kConversionBytes || io.index == nullptr || io.returned == nullptr) {
        return Outcome::RequestFailed;
      }
      const uint32_t capacity = io.outLength - io.outLength % proto::kConversionBytes;
      uint8_t first[proto::kFifoRunIndexBytes];
      uint32_t returned = 0;
      if (!control(handle, cmd.controlCode, nullptr, 0, io.out, capacity, &returned, first, sizeof first)) {
        return Outcome::RequestFailed;
      }
      *io.returned = returned;
      *io.index = get_u64(first);
      return Outcome::Success;
    }
    case Shape::RunWait: {
      // As the run read, with the wait's own rules kept by the connection.
      if (io.outLength < proto::kConversionBytes || io.index == nullptr || io.returned == nullptr ||
          io.waitMs > proto::kMaxFifoWaitMs) {
        return Outcome::RequestFailed;
      }
      const auto connection = resolve_handle(handle);
      const uint32_t capacity = io.outLength - io.outLength % proto::kConversionBytes;
      uint8_t prefix[proto::kFifoWaitPrefixBytes];
      uint32_t returned = 0;
      if (!connection || !connection->fifo_wait(io.minBytes, io.waitMs, io.out, capacity, &returned, prefix)) {
        return Outcome::RequestFailed;
      }
      *io.returned = returned;
      *io.index = get_u64(prefix);
      if (io.status != nullptr) std::memcpy(io.status, prefix + proto::kFifoRunIndexBytes, proto::kFifoStatusBytes);
      return Outcome::Success;
    }
  }
  return Outcome::RequestFailed;
}

}  // namespace

void log_device_text(const char* line, uint8_t index, const void* text) noexcept {
  char shown[kMaxShownText + 1] = {};
  if (text != nullptr) std::memcpy(shown, text, ::strnlen(static_cast<const char*>(text), kMaxShownText));
  WriteLog(line, index, shown);
}

uint8_t run_command(const Command& cmd, uint8_t index, const CommandIo& io) noexcept {
  start_monitor_if_due();
  trace_entry(index, cmd.name);
  if (index >= kSlotCount) {
    trace_exit(index, cmd.name);
    return 0;
  }
  const SlotSnapshot slot = read_slot(index);
  if (cmd.needsOpenedSlot && slot.status != DEV_EXIST_OPENED) {
    trace_exit(index, cmd.name);
    return 0;
  }

  const Outcome outcome = issue(cmd, slot.hDevice, io);
  if (cmd.textLine != nullptr && (cmd.textLineAlways || outcome == Outcome::Success)) {
    // After a failure the line shows an empty text: the caller's buffer may
    // hold anything (uninitialised memory, an earlier secret), and the log
    // is a file others may read.
    log_device_text(cmd.textLine, index, outcome == Outcome::Success ? io.out : nullptr);
  }
  if (outcome == Outcome::WrongGroup) {
    WriteLog("%s fail\n", "data");
  } else if (outcome == Outcome::RequestFailed) {
    if (cmd.failWord != nullptr) WriteLog("%s fail\n", cmd.failWord);
    // Deliberately without the exit line for these rows: their logs have
    // always ended at the failure line, and log readers rely on it.
    if (cmd.exitAfterFailure == ExitAfterFailure::No) return 0;
  }
  trace_exit(index, cmd.name);
  return outcome == Outcome::Success ? 1 : 0;
}

}  // namespace kavrix::lib
