// The driver connection: the binary protocol between libKavrixIO and the
// board driver (kavrix-simd, later any real backend behind the same socket).
//
// One Unix stream connection per open board. Every frame is an 8-byte header
// followed by `length` body bytes; all integers are little-endian. Both ends
// check every length against the caps below before reading or allocating,
// and a frame that breaks the protocol fails the request and closes the
// connection.
//
//   client -> driver                       driver -> client
//   Open     path bytes                    OpenReply     u32 status
//   Control  u32 code, u32 out_capacity,   ControlReply  u32 status, u32 returned,
//            input bytes                                 output bytes (<= out_capacity)
//   Write    bytes                         WriteReply    u32 status, u32 count
//                                                        (status kErrIoPending: a
//                                                        WriteComplete follows later)
//   Cancel   (empty)                       WriteComplete u32 status, u32 count
//   Wake     (empty)
//
// Open must be the first frame and comes once. The client sends one request
// and waits for its reply; the one exception is a pending write, which the
// client either waits out (WriteComplete) or cancels. Cancel ends a pending
// write with WriteComplete(kErrOperationAborted); with no write pending it is
// ignored and gets no reply, so a completion that crossed the cancel on the
// wire is the write's one and only completion.
//
// The FIFO run wait (below) is the other request that may be outstanding
// while the client sends: Wake ends a pending wait, which the driver then
// answers as on its time-out; with no wait pending it is ignored and gets no
// reply. A client sends Wake only on a connection whose driver has answered
// a FIFO run wait before, since an older driver closes on an unknown frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace kavrix::proto {

inline constexpr std::string_view kDriverSocketName = "driver.sock";

// Status values are the Windows error codes (ERROR_FILE_NOT_FOUND is 2, and
// so on) that the library's callers know from the Windows driver.
inline constexpr uint32_t kStatusSuccess = 0;
inline constexpr uint32_t kErrFileNotFound = 2;         // no such device
inline constexpr uint32_t kErrInvalidHandle = 6;
inline constexpr uint32_t kErrGenFailure = 31;          // the device failed the request
inline constexpr uint32_t kErrSharingViolation = 32;    // already open
inline constexpr uint32_t kErrInvalidParameter = 87;
inline constexpr uint32_t kErrInvalidFunction = 1;      // unknown control code
inline constexpr uint32_t kErrOperationAborted = 995;   // cancelled write
inline constexpr uint32_t kErrIoPending = 997;          // write went pending
inline constexpr uint32_t kErrDeviceNotConnected = 1167;  // board removed

// Caps. A device interface path is a file name in dev/, so it can never be
// longer than NAME_MAX; the cap leaves room for a client that tries.
inline constexpr uint32_t kMaxPathBytes = 1024;
inline constexpr uint32_t kMaxInputBytes = 4096;        // control input and write data
inline constexpr uint32_t kMaxOutputBytes = 64u << 20;  // one control reply's output
inline constexpr uint32_t kHeaderBytes = 8;

enum class FrameType : uint8_t {
  Open = 0x01,
  Control = 0x02,
  Write = 0x03,
  Cancel = 0x04,
  Wake = 0x05,
  OpenReply = 0x81,
  ControlReply = 0x82,
  WriteReply = 0x83,
  WriteComplete = 0x84,
};

inline void put_u32(uint8_t* p, uint32_t v) noexcept {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t get_u32(const uint8_t* p) noexcept {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

struct Header {
  uint32_t length = 0;  // body bytes after the header
  FrameType type{};
};

inline void encode_header(uint8_t out[kHeaderBytes], const Header& h) noexcept {
  put_u32(out, h.length);
  out[4] = static_cast<uint8_t>(h.type);
  out[5] = out[6] = out[7] = 0;
}

// The largest body a frame of this type may carry; 0 for an unknown type.
inline constexpr uint32_t max_body(FrameType t) noexcept {
  switch (t) {
    case FrameType::Open: return kMaxPathBytes;
    case FrameType::Control: return 8 + kMaxInputBytes;
    case FrameType::Write: return kMaxInputBytes;
    case FrameType::Cancel: return 0;
    case FrameType::Wake: return 0;
    case FrameType::OpenReply: return 4;
    case FrameType::ControlReply: return 8 + kMaxOutputBytes;
    case FrameType::WriteReply: return 8;
    case FrameType::WriteComplete: return 8;
  }
  return 0;
}

// The smallest well-formed body of each type.
inline constexpr uint32_t min_body(FrameType t) noexcept {
  switch (t) {
    case FrameType::Open: return 1;
    case FrameType::Control: return 8;
    case FrameType::Write: return 0;
    case FrameType::Cancel: return 0;
    case FrameType::Wake: return 0;
    case FrameType::OpenReply: return 4;
    case FrameType::ControlReply: return 8;
    case FrameType::WriteReply: return 8;
    case FrameType::WriteComplete: return 8;
  }
  return 0;
}

inline constexpr bool is_known(uint8_t t) noexcept {
  switch (static_cast<FrameType>(t)) {
    case FrameType::Open:
    case FrameType::Control:
    case FrameType::Write:
    case FrameType::Cancel:
    case FrameType::Wake:
    case FrameType::OpenReply:
    case FrameType::ControlReply:
    case FrameType::WriteReply:
    case FrameType::WriteComplete:
      return true;
  }
  return false;
}

// Decodes and validates a header: known type, length within that type's
// bounds, reserved bytes zero. nullopt means the peer broke the protocol.
inline std::optional<Header> decode_header(const uint8_t in[kHeaderBytes]) noexcept {
  if (!is_known(in[4]) || in[5] != 0 || in[6] != 0 || in[7] != 0) return std::nullopt;
  Header h{get_u32(in), static_cast<FrameType>(in[4])};
  if (h.length < min_body(h.type) || h.length > max_body(h.type)) return std::nullopt;
  return h;
}

// Control codes of the board's driver (device type 0x22, METHOD_BUFFERED,
// FILE_ANY_ACCESS).
inline constexpr uint32_t kIoctlCancel = 0x220004;
inline constexpr uint32_t kIoctlDriverVersion = 0x22000C;
inline constexpr uint32_t kIoctlFifoRead = 0x220014;
inline constexpr uint32_t kIoctlFifoLevel = 0x220018;
inline constexpr uint32_t kIoctlFifoInit = 0x22001C;
inline constexpr uint32_t kIoctlQuery = 0x22002C;
inline constexpr uint32_t kIoctlCommand = 0x220030;

// Loss-exact streaming. Every conversion the converter makes gets the next
// index (0 at plug-in and again after each FIFO initialise), stored or
// dropped; a full FIFO drops the new conversion, so every hole lies between
// two stored conversions or after the last one.
//
// FIFO status: no input; output the kFifoStatusBytes record below,
// little-endian, reserved bytes zero; returned count kFifoStatusBytes.
//   u64 produced   conversions made since the FIFO was last initialised
//   u64 dropped    of those, lost because the FIFO was full
//   u64 next_index index of the oldest stored conversion (produced if empty)
//   u32 level      bytes in the FIFO now
//   u32 capacity   the FIFO's size in bytes
//   u8  running    1 while the converter samples
//   u8  reserved[7]
// FIFO run read: no input; output the u64 index of the first conversion
// returned (produced when the FIFO is empty), then at most
// (out_capacity - 8) / 16 whole conversions of consecutive indices: a read
// ends at a hole. The returned count is the conversion bytes, without the
// 8-byte index. An out_capacity below 8 is an invalid parameter.
// A driver that does not know a code answers kErrInvalidFunction.
inline constexpr uint32_t kIoctlFifoStatus = 0x220040;
inline constexpr uint32_t kIoctlFifoRunRead = 0x220044;
inline constexpr uint32_t kFifoStatusBytes = 40;
inline constexpr uint32_t kFifoRunIndexBytes = 8;

// FIFO run wait: the run read with a wait in front, in one request.
// Input kFifoWaitInputBytes: u32 min_bytes, u32 timeout_ms (at most
// kMaxFifoWaitMs, else an invalid parameter). Output: the u64 index of the
// first conversion returned, the FIFO status record as it stands once the
// read is done, then the conversions as a run read gives them for an
// out_capacity of (out_capacity - kFifoWaitPrefixBytes + 8); the returned
// count is the conversion bytes. An out_capacity below kFifoWaitPrefixBytes
// is an invalid parameter.
// The driver answers as soon as one of these holds, then reads:
//   - the FIFO holds `want` bytes: min(min_bytes, room for conversions in
//     the output, capacity) rounded down to whole conversions, and at least
//     one conversion when min_bytes is 0;
//   - the FIFO is full, or the run at its head ends before `want` (a hole
//     follows it);
//   - the converter is not running (stopped, never started, or its sample
//     count reached);
//   - timeout_ms has passed (0: no wait), or a Wake came.
// A time-out is a success, with whatever is stored (possibly nothing). A
// board that leaves during the wait fails it at once (kErrDeviceNotConnected).
inline constexpr uint32_t kIoctlFifoRunWait = 0x220048;
inline constexpr uint32_t kFifoWaitInputBytes = 8;
inline constexpr uint32_t kFifoWaitPrefixBytes = kFifoRunIndexBytes + kFifoStatusBytes;
inline constexpr uint32_t kMaxFifoWaitMs = 86'400'000;

// Board packets.
inline constexpr size_t kPacketBytes = 64;
inline constexpr size_t kQueryBytes = 2;
inline constexpr size_t kAdcReadReplyBytes = 16;
inline constexpr size_t kVersionTextBytes = 50;
inline constexpr size_t kConversionBytes = 16;  // one conversion: AN1..AN8, 16-bit LE
inline constexpr uint8_t kGroupAdc = 0x86;
inline constexpr uint8_t kGroupSystem = 0x8F;

// Command codes (byte 1 of a packet or query).
inline constexpr uint8_t kCmdAdcRead = 0x10;
inline constexpr uint8_t kCmdSetConfig = 0x12;
inline constexpr uint8_t kCmdGetConfig = 0x13;
inline constexpr uint8_t kCmdReset = 0x14;
inline constexpr uint8_t kCmdFirmwareVersion = 0x15;
inline constexpr uint8_t kCmdFirmwareText2 = 0x16;
inline constexpr uint8_t kCmdStart = 0x20;
inline constexpr uint8_t kCmdStop = 0x21;
inline constexpr uint8_t kCmdDfuMode = 0x23;
inline constexpr uint8_t kCmdStandBy = 0x24;
inline constexpr uint8_t kCmdDfuPinSet = 0x25;
inline constexpr uint8_t kCmdDfuPinGet = 0x26;
inline constexpr size_t kPacketParamOffset = 8;

// USB identity of the boards, and the interface class every USB device shows.
inline constexpr uint16_t kBoardVid = 0x0483;
inline constexpr uint16_t kBoardPid = 0x8001;
inline constexpr uint16_t kBoardDfuPid = 0xDF11;  // the board's DFU-mode product id
inline constexpr std::string_view kUsbDeviceClassGuid = "{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

}  // namespace kavrix::proto
