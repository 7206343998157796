/*
 * Keeps the plugged boards and carries out what the public Simulator calls, the control sessions
 * and the driver sessions ask of them. State-changing calls take mu_, look up a board, act on it
 * and, where a sleeping session must react, write to its wake descriptor. Helpers ending in
 * Locked, along with find() and finish(), expect mu_ to be held already, since the mutex is not
 * recursive. A session holds its board by shared_ptr, so after removal the object lives on with
 * present false. Armed faults are consulted before a request or write reaches the board.
 */
#include "core.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>
#include <stdexcept>

#include "kavrix/driver_protocol.hpp"
#include "kavrix/runtime_dir.hpp"

namespace kavrix::sim {

using namespace proto;

namespace {

// Serials are instance identifiers: unique regardless of case, like paths.
std::string key_of(std::string_view s) {
  std::string k(s);
  for (char& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return k;
}

// Makes the session's eventfd readable so that its poll returns; -1 means no session has the board
// open. The descriptor is non-blocking, so this cannot stall while mu_ is held, and a failed write
// can be ignored because a full counter is readable anyway.
void wake(int fd) noexcept {
  if (fd < 0) return;
  const uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

// Later joins add their own slash: "/tmp/sim//" becomes "/tmp/sim", while "/" alone is kept by the
// size test.
std::string trimmed_dir(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace

// lock_ is constructed before devices_, whose constructor deletes what it finds in dev/, so a
// RuntimeLock that throws leaves those entries untouched.
Simulator::Core::Core(std::string runtimeDir, std::size_t fifoBytes, const std::vector<BoardIdentity>& boards)
    : dir_(trimmed_dir(std::move(runtimeDir))),
      fifoBytes_(fifoBytes),
      lock_(dir_),
      devices_(dir_ + "/dev") {
  try {
    // The driver listens before the first entry appears in dev/: a monitor
    // that hears a board arrive can open it at once.
    driverServer_ = std::make_unique<SocketServer>(
        dir_ + "/" + std::string(kDriverSocketName), [this](int fd) { serve_driver_session(fd, *this); });
    for (const BoardIdentity& identity : boards) plug(identity);
    controlServer_ = std::make_unique<SocketServer>(dir_ + "/" + std::string(proto::kSimSocketName),
                                                    [this](int fd) { serve_control_session(fd, *this); });
  } catch (...) {
    controlServer_.reset();
    driverServer_.reset();
    removeAllEntries();  // no destructor runs for a constructor that throws
    throw;
  }
}

// The servers stop first because their session callbacks use this object; after that no session is
// left to touch boards_, and the entries can be removed without mu_.
Simulator::Core::~Core() {
  controlServer_.reset();
  driverServer_.reset();
  removeAllEntries();
}

void Simulator::Core::removeAllEntries() noexcept {
  for (const auto& [key, board] : boards_) devices_.remove(board->path());
}

// The reference is good only while the caller holds mu_: once it is released, another thread may
// unplug the board and drop the map's shared_ptr.
Board& Simulator::Core::find(const std::string& serial) {
  auto it = boards_.find(key_of(serial));
  if (it == boards_.end()) throw std::invalid_argument("unknown serial '" + serial + "'");
  return *it->second;
}

// ---- plugging ----

std::string Simulator::Core::plugLocked(const BoardIdentity& identity, bool dfuMode, const Board* personality) {
  auto board = std::make_shared<Board>(identity, interface_path(identity.vid, identity.pid, identity.serial, identity.lowerCase),
                                       fifoBytes_, dfuMode, Clock::now());
  if (personality != nullptr) board->adoptPersonality(*personality);
  // The device entry is made before the map is changed, so when add() throws, boards_ still holds
  // what it held before.
  devices_.add(board->path());
  boards_[key_of(identity.serial)] = board;
  return board->path();
}

std::string Simulator::Core::plug(const BoardIdentity& identity) {
  if (const std::string why = check_serial(identity.serial); !why.empty()) throw std::invalid_argument(why);
  Lock lock(mu_);
  // One serial has one slot in boards_, whichever product id the board shows. An occupied slot is
  // an error unless its board is in DFU mode, in which case plugging replaces it.
  auto it = boards_.find(key_of(identity.serial));
  if (it == boards_.end()) return plugLocked(identity, false, nullptr);
  if (!it->second->dfuMode()) throw std::invalid_argument("serial '" + identity.serial + "' is already plugged");
  // Back from DFU mode: the board re-enumerates under its own product id.
  const std::shared_ptr<Board> dfu = it->second;
  removeLocked(dfu);
  return plugLocked(identity, false, dfu.get());
}

// Callers must pass a shared_ptr that is not the map's own element, because the erase would
// destroy that element and board is read again afterwards. Comparing pointers before the erase
// keeps a successor under the same serial in place. The wake makes a waiting session look again
// and find present false.
void Simulator::Core::removeLocked(const std::shared_ptr<Board>& board) {
  board->present = false;
  devices_.remove(board->path());
  auto it = boards_.find(key_of(board->identity().serial));
  if (it != boards_.end() && it->second == board) boards_.erase(it);
  wake(board->wakeFd);
}

bool Simulator::Core::unplug(const std::string& serial) {
  Lock lock(mu_);
  auto it = boards_.find(key_of(serial));
  if (it == boards_.end()) return false;
  // A copy, not the map element, as removeLocked() requires.
  removeLocked(std::shared_ptr<Board>(it->second));
  return true;
}

// Replaces the board by a new Board object with the same serial and kBoardDfuPid. The session that
// caused the switch keeps the old object, so its next request gets kErrDeviceNotConnected and the
// client has to open the new path.
void Simulator::Core::enterDfuLocked(const std::shared_ptr<Board>& board) {
  removeLocked(board);
  BoardIdentity identity = board->identity();
  identity.pid = kBoardDfuPid;
  try {
    plugLocked(identity, true, board.get());
  } catch (const std::exception&) {
    // The board has left; failing to show its DFU entry loses nothing else.
  }
}

std::vector<DeviceInfo> Simulator::Core::list() const {
  Lock lock(mu_);
  std::vector<DeviceInfo> out;
  for (const auto& [key, b] : boards_)
    out.push_back({b->path(), b->identity().serial, b->identity().vid, b->identity().pid, b->open});
  // boards_ is ordered by upper-cased serial, but a path starts with the vendor and product ids,
  // so map order is not path order.
  std::sort(out.begin(), out.end(), [](const DeviceInfo& a, const DeviceInfo& b) { return a.path < b.path; });
  return out;
}

// ---- settings ----

namespace {
void check_channel(int channel) {
  if (channel < 1 || channel > kChannels)
    throw std::invalid_argument("channel " + std::to_string(channel) + " is not 1 to 8");
}
void check_text(const std::string& text) {
  if (text.size() > kVersionTextBytes)
    throw std::invalid_argument("text of " + std::to_string(text.size()) + " bytes is longer than 50");
}
}  // namespace

// The checks run before the lock and the lookup, so bad input changes nothing and is reported even
// for an unknown serial. The three numbers must be finite whatever the signal's kind.
void Simulator::Core::setSignal(const std::string& serial, int channel, const Signal& signal) {
  check_channel(channel);
  for (const auto& [name, v] : {std::pair{"amplitude", signal.amplitude}, std::pair{"frequency", signal.frequency},
                                std::pair{"offset", signal.offset}})
    if (!std::isfinite(v)) throw std::invalid_argument(std::string(name) + " is not a finite number");
  Lock lock(mu_);
  find(serial).setSignal(channel, signal, Clock::now());
}

void Simulator::Core::setCode(const std::string& serial, int channel, uint16_t code) {
  Signal s;
  s.kind = SignalKind::Code;
  s.code = code;
  setSignal(serial, channel, s);
}

void Simulator::Core::setConfig(const std::string& serial, const ConfigBytes& config) {
  Lock lock(mu_);
  Board& b = find(serial);
  b.setConfig(config, Clock::now());
  wake(b.wakeFd);  // a FIFO wait looks again
}

void Simulator::Core::setDfuPin(const std::string& serial, uint8_t level) {
  Lock lock(mu_);
  find(serial).setDfuPin(level);
}

void Simulator::Core::setDriverVersion(const std::string& serial, const std::string& text) {
  check_text(text);
  Lock lock(mu_);
  find(serial).setDriverVersion(text);
}

void Simulator::Core::setFirmwareVersion(const std::string& serial, const std::string& text) {
  check_text(text);
  Lock lock(mu_);
  find(serial).setFirmwareVersion(text);
}

void Simulator::Core::setFirmwareText2(const std::string& serial, const std::string& text) {
  check_text(text);
  Lock lock(mu_);
  find(serial).setFirmwareText2(text);
}

void Simulator::Core::trigger(const std::string& serial) {
  Lock lock(mu_);
  Board& b = find(serial);
  b.trigger(Clock::now());
  wake(b.wakeFd);  // a FIFO wait looks again
}

void Simulator::Core::fault(const std::string& serial, const Fault& fault) {
  Lock lock(mu_);
  find(serial).faults.add(fault);
}

void Simulator::Core::clearFaults(const std::string& serial) {
  Lock lock(mu_);
  find(serial).faults.clear();
}

std::optional<BoardStats> Simulator::Core::stats(const std::string& serial) const {
  Lock lock(mu_);
  auto it = boards_.find(key_of(serial));
  if (it == boards_.end()) return std::nullopt;
  return it->second->stats(Clock::now());
}

// ---- the driver side ----

Simulator::Core::Opened Simulator::Core::open(std::string_view path, int wakeFd) {
  const std::string wanted = key_of(path);
  Lock lock(mu_);
  for (const auto& [key, board] : boards_) {
    if (key_of(board->path()) != wanted) continue;
    // The order of the test matters: a board that is already open is refused without calling
    // takeRefuseOpen(), so an armed refusal is not used up by it.
    if (board->open || board->faults.takeRefuseOpen()) {
      ++board->refusedOpens;
      return {kErrSharingViolation, nullptr};
    }
    board->open = true;
    board->wakeFd = wakeFd;
    ++board->opens;
    return {kStatusSuccess, board};
  }
  return {kErrFileNotFound, nullptr};
}

// Runs before the session destroys its eventfd. Clearing wakeFd keeps a later wake() from writing
// to a descriptor number that the process may have reused.
void Simulator::Core::close(const std::shared_ptr<Board>& board) {
  Lock lock(mu_);
  board->open = false;
  board->wakeFd = -1;
}

bool Simulator::Core::present(const std::shared_ptr<Board>& board) const {
  Lock lock(mu_);
  return board->present;
}

// The outcome is handed back even when the board leaves for DFU mode, so the request that caused
// it still gets its normal reply.
Outcome Simulator::Core::finish(const std::shared_ptr<Board>& board, Outcome o) {
  if (o.enterDfu) enterDfuLocked(board);
  return o;
}

Outcome Simulator::Core::control(const std::shared_ptr<Board>& board, uint32_t code, std::span<const uint8_t> in,
                                 uint32_t outCapacity, OutputBuffer& out) {
  out.clear();
  Lock lock(mu_);
  if (!board->present) return {kErrDeviceNotConnected, 0};
  // Recorded before the faults are looked at, so a request that a fault answers is recorded as
  // well.
  board->recordRequest(code, in);
  const std::optional<Fault> f = board->faults.takeControl(code);
  if (f) {
    switch (f->kind) {
      case FaultKind::Vanish: removeLocked(board); return {kErrDeviceNotConnected, 0};
      case FaultKind::Fail: return {kErrGenFailure, 0};
      case FaultKind::NoReply: return {kStatusSuccess, 0};
      case FaultKind::Unknown: return {kErrInvalidFunction, 0};
      default: break;
    }
  }
  Outcome o = board->control(code, in, outCapacity, out, Clock::now());
  if (o.status != kStatusSuccess) out.clear();
  // Inverts the bits of the first byte, for example 0x12 to 0xED, and only when the output is
  // exactly one packet.
  if (f && f->kind == FaultKind::BadGroup && out.size() == kPacketBytes) out.data()[0] = static_cast<uint8_t>(~out.data()[0]);
  return finish(board, o);
}

Simulator::Core::WaitStep Simulator::Core::fifoWait(const std::shared_ptr<Board>& board, WaitPhase phase,
                                                    std::size_t minBytes, uint32_t outCapacity, OutputBuffer& out) {
  out.clear();
  Lock lock(mu_);
  const auto now = Clock::now();
  if (!board->present) return {true, {kErrDeviceNotConnected, 0}, std::nullopt};
  if (!board->isBoard()) return {true, {kErrGenFailure, 0}, std::nullopt};
  // The output must hold the prefix; then at least one conversion is waited
  // for (min 0 counts as one), never more than the output or the FIFO holds.
  const std::size_t room = (outCapacity - kFifoWaitPrefixBytes) / kConversionBytes * kConversionBytes;
  std::size_t want = std::max<std::size_t>(minBytes, kConversionBytes);
  // The divisions round down to whole conversions. If a conversion took 16 bytes, a minBytes of
  // 100 with ample room would wait for 96, and a minBytes of 0 for 16.
  want = std::min({want, room, board->fifoCapacity()}) / kConversionBytes * kConversionBytes;
  if (phase != WaitPhase::Answer) {
    const Board::WaitCheck c = board->fifoWaitCheck(want, now);
    // c.at tells the session when to look again; without a time, only an event or its own deadline
    // wakes it.
    if (!c.due) return {false, {}, c.at};
  }
  return {true, board->fifoWaitRead(outCapacity, out, now), std::nullopt};
}

void Simulator::Core::releaseFifoRead(const std::shared_ptr<Board>& board) {
  Lock lock(mu_);
  board->releaseFifoRead();
}

Simulator::Core::WriteStart Simulator::Core::write(const std::shared_ptr<Board>& board,
                                                   std::span<const uint8_t> in) {
  Lock lock(mu_);
  WriteStart w;
  if (!board->present) {
    w.done = {kErrDeviceNotConnected, 0};
    return w;
  }
  board->recordWrite(in);
  if (const std::optional<Fault> f = board->faults.takeWrite()) {
    switch (f->kind) {
      case FaultKind::Vanish: removeLocked(board); w.done = {kErrDeviceNotConnected, 0}; return w;
      case FaultKind::Fail: w.done = {kErrGenFailure, 0}; return w;
      // Without ms the write never completes by time: it ends by a cancel, the board's removal or
      // the end of the connection.
      case FaultKind::WritePending: w.pending = true; w.ms = f->ms; return w;
      // value_or(0) lets a WriteZero without a time complete at the session's first idle poll
      // instead of waiting for a cancel.
      case FaultKind::WriteZero: w.pending = true; w.zero = true; w.ms = f->ms.value_or(0); return w;
      default: break;
    }
  }
  w.done = finish(board, board->write(in, Clock::now()));
  return w;
}

// A pending write touches the board only here, after its time has run out. The board may have been
// unplugged meanwhile, so present is tested again; the data was already recorded and the fault
// taken in write().
Outcome Simulator::Core::completeWrite(const std::shared_ptr<Board>& board, std::span<const uint8_t> in,
                                       bool zero) {
  Lock lock(mu_);
  if (!board->present) return {kErrDeviceNotConnected, 0};
  if (zero) return {kStatusSuccess, 0};  // nothing reached the board
  return finish(board, board->write(in, Clock::now()));
}

void Simulator::Core::cancelled(const std::shared_ptr<Board>& board) {
  Lock lock(mu_);
  ++board->cancels;
}

// ---- the public face ----

Simulator::Simulator(std::string runtimeDir, std::size_t fifoBytes)
    : core_(std::make_unique<Core>(std::move(runtimeDir), fifoBytes, std::vector<BoardIdentity>{})) {}
Simulator::Simulator(std::string runtimeDir, std::size_t fifoBytes, const std::vector<BoardIdentity>& boards)
    : core_(std::make_unique<Core>(std::move(runtimeDir), fifoBytes, boards)) {}
Simulator::~Simulator() = default;
const std::string& Simulator::runtimeDir() const noexcept { return core_->runtimeDir(); }
std::string Simulator::plug(const BoardIdentity& identity) { return core_->plug(identity); }
bool Simulator::unplug(const std::string& serial) { return core_->unplug(serial); }
std::vector<DeviceInfo> Simulator::list() const { return core_->list(); }
void Simulator::setSignal(const std::string& s, int ch, const Signal& sig) { core_->setSignal(s, ch, sig); }
void Simulator::setCode(const std::string& s, int ch, uint16_t code) { core_->setCode(s, ch, code); }
void Simulator::setConfig(const std::string& s, const ConfigBytes& c) { core_->setConfig(s, c); }
void Simulator::setDfuPin(const std::string& s, uint8_t level) { core_->setDfuPin(s, level); }
void Simulator::setDriverVersion(const std::string& s, const std::string& t) { core_->setDriverVersion(s, t); }
void Simulator::setFirmwareVersion(const std::string& s, const std::string& t) { core_->setFirmwareVersion(s, t); }
void Simulator::setFirmwareText2(const std::string& s, const std::string& t) { core_->setFirmwareText2(s, t); }
void Simulator::trigger(const std::string& s) { core_->trigger(s); }
void Simulator::fault(const std::string& s, const Fault& f) { core_->fault(s, f); }
void Simulator::clearFaults(const std::string& s) { core_->clearFaults(s); }
std::optional<BoardStats> Simulator::stats(const std::string& s) const { return core_->stats(s); }

}  // namespace kavrix::sim
