// The simulated board driver and firmware, as one in-process object.
//
// A Simulator serves one runtime directory: it makes dev/ entries for the
// boards plugged into it, answers the driver protocol on driver.sock and the
// control commands of kavrix-sim on sim.sock. kavrix-simd is a thin main()
// around it; tests construct one directly.
//
// Channel numbers are AN numbers, 1 to 8, everywhere in this API.
// Methods that name a board throw std::invalid_argument for an unknown serial
// or a bad argument (the message names the problem), except unplug() and
// stats(), which report an unknown serial by their result.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavrix::sim {

inline constexpr std::size_t kDefaultFifoBytes = 8u << 20;
inline constexpr std::size_t kConfigBytes = 20;
using ConfigBytes = std::array<uint8_t, kConfigBytes>;

struct BoardIdentity {
  // Printable ASCII without '/' and blanks, 1 to 190 bytes: the interface
  // path is 65 bytes longer and must fit in a 255-byte file name.
  std::string serial{};
  uint16_t vid = 0x0483;
  uint16_t pid = 0x8001;
  bool lowerCase = false;      // vid/pid part of the path as "vid_0483&pid_8001"
};

struct DeviceInfo {
  std::string path;            // interface path = the dev/ entry's name
  std::string serial;
  uint16_t vid = 0;
  uint16_t pid = 0;
  bool open = false;
};

enum class SignalKind { Dc, Sine, Square, Triangle, Sawtooth, Noise, Counter, Code };

// One input's generator. Periodic kinds swing offset +/- amplitude at
// `frequency`; Dc is the level `offset`; Noise is uniform in offset +/-
// amplitude; Counter ignores the volts and gives the low 16 bits of the
// board's conversion number (one step per conversion, so a reader can check
// for gaps); Code is the fixed raw `code`.
struct Signal {
  SignalKind kind = SignalKind::Dc;
  double amplitude = 0.0;      // volts
  double frequency = 0.0;      // hertz
  double offset = 0.0;         // volts
  uint16_t code = 0;           // Code only
};

enum class FaultKind {
  Fail,          // the request fails (status kErrGenFailure)
  BadGroup,      // a 64-byte query reply carries a wrong byte 0
  NoReply,       // the request completes with success and writes nothing
  WritePending,  // the pipe write stays pending for `ms`, or until cancelled
  WriteZero,     // the pipe write goes pending and completes with 0 bytes after `ms` (default 0)
  RefuseOpen,    // opens fail with a sharing violation
  Vanish,        // the board is removed when the request arrives, before it is answered
  Unknown,       // the request is answered "invalid function", as by a driver that does not know its code
};

// A fault applies to the next `count` requests it matches (0: until
// cleared). `code` limits Fail, NoReply and Vanish to one control code, and
// names Unknown's (the FIFO run wait when not given);
// without it Fail and Vanish match every control request and the pipe write,
// and NoReply matches the query request.
struct Fault {
  FaultKind kind = FaultKind::Fail;
  std::optional<uint32_t> code{};
  uint32_t count = 1;
  std::optional<uint32_t> ms{};
};

struct RequestStats {
  uint64_t count = 0;
  std::vector<uint8_t> last{}; // input bytes of the last one
  bool operator==(const RequestStats&) const = default;
};

struct BoardStats {
  std::string serial;
  std::string path;
  uint16_t vid = 0;
  uint16_t pid = 0;
  bool open = false;
  bool dfuMode = false;                       // re-enumerated as the DFU device
  std::map<uint32_t, RequestStats> requests;  // per control code
  RequestStats writes;                        // pipe writes
  uint64_t opens = 0;                         // successful opens
  uint64_t refusedOpens = 0;                  // opens answered with a sharing violation
  uint64_t cancels = 0;                       // cancel frames that ended a pending write
  std::size_t fifoLevel = 0;                  // bytes waiting
  std::size_t fifoCapacity = 0;               // bytes
  uint64_t overflowBytes = 0;                 // dropped because the FIFO was full
  uint64_t conversions = 0;                   // conversions stored into the FIFO
  uint64_t produced = 0;                      // conversions made (stored or dropped) since the FIFO's last initialise
  uint64_t dropped = 0;                       // of those, dropped because the FIFO was full
  bool sampling = false;                      // continuous sampling runs
  bool standBy = false;
  bool converterValid = true;                 // false while OSISelect is 7
  double rateHz = 0.0;                        // effective conversion rate when sampling
  // The running periodic run's clock, while its conversions get indexes:
  // the conversion of index i was made at
  // runStartNs + (i - runFirstIndex) * runPeriodNs (CLOCK_MONOTONIC).
  struct RunClock {
    int64_t startNs = 0;
    uint64_t firstIndex = 0;
    double periodNs = 0.0;
  };
  std::optional<RunClock> run;
  ConfigBytes config{};                       // as get config reports it
  uint8_t dfuPin = 0;
};

class Simulator {
 public:
  // Creates runtimeDir (mode 0700) and dev/ when missing, refuses a
  // directory not owned by this user or writable by others, takes the
  // directory's lock (a second simulator on it throws), binds driver.sock
  // and sim.sock and serves at once on its own threads.
  explicit Simulator(std::string runtimeDir, std::size_t fifoBytes = kDefaultFifoBytes);
  // The same with these boards plugged before it starts serving, so that its
  // first clients already find them (a daemon's boards at start-up).
  Simulator(std::string runtimeDir, std::size_t fifoBytes, const std::vector<BoardIdentity>& boards);
  // Stops serving, removes its dev/ entries and sockets.
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  const std::string& runtimeDir() const noexcept;

  // Plugs a board (or a foreign device) and returns its interface path.
  // Plugging the serial of a board in DFU mode brings it back as a normal
  // board (reset configuration and FIFO; texts, signals and the request
  // record of stats() kept, as they are on the way into DFU mode). A board
  // unplugged and plugged again starts afresh.
  std::string plug(const BoardIdentity& identity);
  bool unplug(const std::string& serial);
  std::vector<DeviceInfo> list() const;

  void setSignal(const std::string& serial, int channel, const Signal& signal);
  void setCode(const std::string& serial, int channel, uint16_t code);
  void setConfig(const std::string& serial, const ConfigBytes& config);
  void setDfuPin(const std::string& serial, uint8_t level);
  void setDriverVersion(const std::string& serial, const std::string& text);     // <= 50 bytes
  void setFirmwareVersion(const std::string& serial, const std::string& text);   // <= 50 bytes, zero-padded
  void setFirmwareText2(const std::string& serial, const std::string& text);     // <= 50 bytes, zero-padded

  void trigger(const std::string& serial);
  void fault(const std::string& serial, const Fault& fault);
  void clearFaults(const std::string& serial);

  std::optional<BoardStats> stats(const std::string& serial) const;

  class Core;  // internal

 private:
  std::unique_ptr<Core> core_;
};

}  // namespace kavrix::sim
