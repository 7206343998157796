// The simulator's state and its one lock: the boards by serial, their dev/
// entries, and the two servers. Driver sessions, the control protocol and
// the public Simulator all go through here.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "board.hpp"
#include "device_dir.hpp"
#include "kavrix/sim/simulator.hpp"
#include "runtime_lock.hpp"
#include "socket_server.hpp"

namespace kavrix::sim {

class Simulator::Core {
 public:
  // Plugs `boards`, then starts serving.
  Core(std::string runtimeDir, std::size_t fifoBytes, const std::vector<BoardIdentity>& boards);
  ~Core();

  const std::string& runtimeDir() const noexcept { return dir_; }

  // The public API (see simulator.hpp).
  std::string plug(const BoardIdentity& identity);
  bool unplug(const std::string& serial);
  std::vector<DeviceInfo> list() const;
  void setSignal(const std::string& serial, int channel, const Signal& signal);
  void setCode(const std::string& serial, int channel, uint16_t code);
  void setConfig(const std::string& serial, const ConfigBytes& config);
  void setDfuPin(const std::string& serial, uint8_t level);
  void setDriverVersion(const std::string& serial, const std::string& text);
  void setFirmwareVersion(const std::string& serial, const std::string& text);
  void setFirmwareText2(const std::string& serial, const std::string& text);
  void trigger(const std::string& serial);
  void fault(const std::string& serial, const Fault& fault);
  void clearFaults(const std::string& serial);
  std::optional<BoardStats> stats(const std::string& serial) const;

  // ---- the driver side, for driver sessions ----
  struct Opened {
    uint32_t status;
    std::shared_ptr<Board> board;  // set on success
  };
  Opened open(std::string_view path, int wakeFd);
  void close(const std::shared_ptr<Board>& board);
  // A FIFO read's output stays in the board's FIFO, so the reply can be
  // sent without the lock; the caller sends it, then calls releaseFifoRead().
  Outcome control(const std::shared_ptr<Board>& board, uint32_t code, std::span<const uint8_t> in,
                  uint32_t outCapacity, OutputBuffer& out);
  void releaseFifoRead(const std::shared_ptr<Board>& board);
  // The FIFO run wait (its request already checked and recorded by
  // control()), looked at again at each wake-up: answered (`o` and `out` as
  // control() gives them), or not yet, with when to look again (nullopt:
  // at an event only). Answer: reply now, whatever the FIFO holds.
  enum class WaitPhase { Look, Answer };
  struct WaitStep {
    bool answered = false;
    Outcome o;
    std::optional<Clock::time_point> at;
  };
  WaitStep fifoWait(const std::shared_ptr<Board>& board, WaitPhase phase, std::size_t minBytes, uint32_t outCapacity,
                    OutputBuffer& out);

  struct WriteStart {
    bool pending = false;
    Outcome done;                    // when not pending
    std::optional<uint32_t> ms;      // pending: completes after ms, or waits for cancel
    bool zero = false;               // pending: completes with zero bytes
  };
  WriteStart write(const std::shared_ptr<Board>& board, std::span<const uint8_t> in);
  // A pending write ends: completed (its effect takes place) or cancelled.
  Outcome completeWrite(const std::shared_ptr<Board>& board, std::span<const uint8_t> in, bool zero);
  void cancelled(const std::shared_ptr<Board>& board);
  bool present(const std::shared_ptr<Board>& board) const;

 private:
  using Lock = std::unique_lock<std::mutex>;
  Board& find(const std::string& serial);  // throws std::invalid_argument; caller locks
  std::string plugLocked(const BoardIdentity& identity, bool dfuMode, const Board* personality);
  void removeLocked(const std::shared_ptr<Board>& board);
  void removeAllEntries() noexcept;
  void enterDfuLocked(const std::shared_ptr<Board>& board);
  Outcome finish(const std::shared_ptr<Board>& board, Outcome o);

  std::string dir_;
  std::size_t fifoBytes_;
  RuntimeLock lock_;
  DeviceDir devices_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Board>> boards_;
  // Last: stopped (joined) first on destruction, before the state goes.
  std::unique_ptr<SocketServer> driverServer_;
  std::unique_ptr<SocketServer> controlServer_;
};

// One driver connection, from the open frame to the close.
void serve_driver_session(int fd, Simulator::Core& core);
// One control connection: JSON requests, one per line.
void serve_control_session(int fd, Simulator::Core& core);

}  // namespace kavrix::sim
