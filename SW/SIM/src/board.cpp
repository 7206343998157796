/*
 * Keeps the state of one simulated board and answers its control requests and pipe writes. Nothing
 * here runs on a timer: callers pass in the time, and advance() makes the conversions that have
 * come due since the run began. Code that reads the FIFO or changes sampling settings therefore
 * calls advance() first, so that earlier conversions still follow the old state. Commands and
 * triggers start a run through beginRun(), produce() fills the FIFO batch by batch, and control()
 * passes queries and command packets on to their own methods.
 */
#include "board.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kavrix::sim {

namespace {

using namespace proto;

// This is both the size of scratch_ and the largest batch advance() asks for. produce() writes a
// whole batch into scratch_ while a level trigger waits, so the two must not drift apart.
constexpr std::size_t kScratchConversions = 4096;
// 5 us. With osiSelect 3 a conversion takes 8 of these, 40 us, which matches the 25 kHz cap from
// max_rate_hz().
constexpr double kSubSampleSeconds = 1.0 / kMaxRateHz;  // the converter's own pace

// What a new board's inputs carry: something worth looking at on every input.
constexpr std::array<Signal, kChannels> kDefaultSignals{{
    {SignalKind::Sine, 5.0, 1.0, 0.0, 0},
    {SignalKind::Square, 2.5, 0.5, 0.0, 0},
    {SignalKind::Triangle, 7.5, 0.25, 0.0, 0},
    {SignalKind::Sawtooth, 3.0, 2.0, 1.0, 0},
    {SignalKind::Dc, 0.0, 0.0, 1.25, 0},
    {SignalKind::Dc, 0.0, 0.0, -2.5, 0},
    {SignalKind::Noise, 0.05, 0.0, 0.0, 0},
    {SignalKind::Dc, 0.0, 0.0, 0.0, 0},
}};

void put_u64(uint8_t* p, uint64_t v) noexcept {
  put_u32(p, static_cast<uint32_t>(v));
  put_u32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Text longer than the field is cut without a terminating zero. The fill comes first so that a
// shorter text leaves no tail of the previous one.
template <std::size_t N>
void put_text(std::array<uint8_t, N>& field, const std::string& text) {
  field.fill(0);
  std::memcpy(field.data(), text.data(), std::min(N, text.size()));
}

}  // namespace

Board::Board(const BoardIdentity& identity, std::string path, std::size_t fifoBytes, bool dfuMode,
             Clock::time_point now)
    : identity_(identity),
      path_(std::move(path)),
      dfuMode_(dfuMode),
      created_(now),
      config_(kDefaultConfig),
      fields_(decode_config(kDefaultConfig)),
      signals_(kDefaultSignals),
      driverVersion_("KavrixSim USB driver 1.4.2"),
      fifo_(fifoBytes),
      scratch_(kScratchConversions * kConversionBytes) {
  put_text(firmwareVersion_, "KX8-ADC16 firmware V2.3.1 build 2023-06-30");
  put_text(firmwareText2_, "KX8-ADC16 HW rev C, 8 ch 16 bit simultaneous");
  rebuildSignals();
}

bool Board::isBoard() const noexcept {
  return !dfuMode_ && identity_.vid == kBoardVid && identity_.pid == kBoardPid;
}

double Board::seconds(Clock::time_point t) const noexcept {
  return std::chrono::duration<double>(t - created_).count();
}

// The generators are configured for the input range as well as the signal, so this must run after
// signals_ is replaced as a whole or the range bit changes.
void Board::rebuildSignals() {
  for (int c = 0; c < kChannels; ++c) generators_[c].configure(signals_[c], fields_.range10V);
}

// The running bit comes from sampling_, whatever the host wrote there: a stored byte 1 of 0x01
// reads back as 0x81 while the board samples.
ConfigBytes Board::reportedConfig() const noexcept {
  ConfigBytes c = config_;
  c[1] = static_cast<uint8_t>((c[1] & ~kRunningBit) | (sampling_ ? kRunningBit : 0));
  return c;
}

void Board::setSignal(int channel, const Signal& signal, Clock::time_point now) {
  advance(now);  // conversions due so far saw the old signal
  // at() throws for a channel outside 1 to 8, which protects the unchecked index on the next line.
  signals_.at(static_cast<std::size_t>(channel - 1)) = signal;
  generators_[channel - 1].configure(signal, fields_.range10V);
}

// config_ and its decoded copy fields_ must change together. If the board is sampling, the new run
// starts its sample count from zero, and a mode that needs a trigger waits for one again.
void Board::setConfig(const ConfigBytes& config, Clock::time_point now) {
  advance(now);
  const bool rangeChanged = ((config[0] ^ config_[0]) & 0x10) != 0;
  config_ = config;
  fields_ = decode_config(config);
  if (rangeChanged) rebuildSignals();
  // A running converter takes the new settings from now on.
  if (sampling_) beginRun(now);
}

void Board::setFirmwareVersion(const std::string& text) { put_text(firmwareVersion_, text); }
void Board::setFirmwareText2(const std::string& text) { put_text(firmwareText2_, text); }

void Board::adoptPersonality(const Board& other) {
  // The same board on the bus again: what it was asked so far stays on record.
  requests_ = other.requests_;
  writes_ = other.writes_;
  opens = other.opens;
  refusedOpens = other.refusedOpens;
  cancels = other.cancels;
  signals_ = other.signals_;
  dfuPin_ = other.dfuPin_;
  driverVersion_ = other.driverVersion_;
  firmwareVersion_ = other.firmwareVersion_;
  firmwareText2_ = other.firmwareText2_;
  rebuildSignals();
}

void Board::recordRequest(uint32_t code, std::span<const uint8_t> in) {
  RequestStats& r = requests_[code];
  ++r.count;
  r.last.assign(in.begin(), in.end());
}

void Board::recordWrite(std::span<const uint8_t> in) {
  ++writes_.count;
  writes_.last.assign(in.begin(), in.end());
}

// ---- continuous sampling ----

void Board::beginRun(Clock::time_point now) {
  // A rate of 0 makes advance() return early, so produce() never divides by it.
  rate_ = fields_.osiSelect >= kOsiInvalid ? 0.0 : periodic_rate_hz(fields_);
  runStartSec_ = seconds(now);
  runConsidered_ = 0;
  runMade_ = 0;
  // The two I/O trigger modes start unarmed: in IoTriggerPeriodic trigger() arms the run, while in
  // IoTrigger each trigger stores a single conversion and no clock runs.
  armed_ = fields_.mode == SampleMode::Periodic || fields_.mode == SampleMode::LevelTriggerPeriodic;
  levelWaiting_ = fields_.mode == SampleMode::LevelTriggerPeriodic;
  markRunIndex(0);
}

void Board::advance(Clock::time_point now) {
  if (!sampling_ || !armed_ || rate_ <= 0.0) return;
  const double elapsed = seconds(now) - runStartSec_;
  if (elapsed <= 0.0) return;
  // The number due is counted from the run's start, not from the last call, so fractions of a
  // period are not lost. At 1000 Hz and 2.5004 s elapsed, 2500 are due; if 2400 were already
  // considered, 100 are made now.
  const auto due = static_cast<uint64_t>(std::floor(elapsed * rate_));
  while (sampling_ && runConsidered_ < due) {
    std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(due - runConsidered_, kScratchConversions));
    // Conversions discarded before the level is met do not use up the sample count, so while
    // waiting the batch stays uncapped here and produce() applies the limit after the match.
    if (fields_.sampleCount != 0 && !levelWaiting_)
      n = static_cast<std::size_t>(std::min<uint64_t>(n, fields_.sampleCount - runMade_));
    // produce() returns how many conversions of the run's clock it used up, including discarded
    // and dropped ones. That is at least one, so the loop moves on.
    runConsidered_ += produce(n);
    if (fields_.sampleCount != 0 && runMade_ >= fields_.sampleCount) sampling_ = false;
  }
}

// Produces up to n conversions of the run's clock into the FIFO. While a
// level trigger waits, conversions are made and discarded up to the first
// one that meets the level.
std::size_t Board::produce(std::size_t n) {
  const unsigned ratio = 1u << fields_.osiSelect;
  const double dt = 1.0 / rate_;
  // Dropped conversions still advance the conversion number and count towards sampleCount, so a
  // run with a limit ends on time even if nobody reads the FIFO.
  if (!levelWaiting_ && fifo_.space() < kConversionBytes) {  // nothing would be kept: count, don't compute
    fifo_.drop(n);
    conversionNo_ += n;
    runMade_ += n;
    return n;
  }
  // The batch time is derived from the run's start and the conversion number, so rounding errors
  // do not add up from batch to batch.
  const double t0 = runStartSec_ + static_cast<double>(runConsidered_) * dt;
  if (!levelWaiting_) {
    std::size_t keep = n;
    if (fields_.sampleCount != 0) keep = static_cast<std::size_t>(std::min<uint64_t>(keep, fields_.sampleCount - runMade_));
    // Made where the FIFO keeps them: no copy. What does not fit is dropped.
    const SampleFifo::Room room = fifo_.room(keep);
    fill_conversions(generators_, room.first, room.second, t0, dt, ratio, kSubSampleSeconds, conversionNo_);
    // If 100 conversions are to be kept and 60 fit, 60 are committed and 40 counted as dropped,
    // while conversionNo_ and runMade_ both move by 100.
    const std::size_t kept = room.size() / kConversionBytes;
    fifo_.commit(kept);
    for (SignalGenerator& g : generators_) g.skip(keep - kept, ratio);
    fifo_.drop(keep - kept);
    stored_ += kept;
    conversionNo_ += keep;
    runMade_ += keep;
    return keep;
  }
  // A level trigger waits: made aside, as most are discarded.
  for (int c = 0; c < kChannels; ++c)
    generators_[c].fill(scratch_.data() + 2 * c, kConversionBytes, n, t0, dt, ratio, kSubSampleSeconds,
                        conversionNo_);
  std::size_t first = 0;
  if (levelWaiting_) {
    // The channel is a whole configuration byte. A value of 8 or more never meets the level, so
    // everything is discarded until trigger() forces the start.
    const uint8_t ch = fields_.compareChannel;
    while (first < n && ch < kChannels) {
      const uint8_t* p = scratch_.data() + first * kConversionBytes + 2 * ch;
      // Codes are put together low byte first and compared as unsigned 16-bit numbers, like
      // compareLevel.
      const auto code = static_cast<uint16_t>(p[0] | p[1] << 8);
      if (fields_.compareLessEqual ? code <= fields_.compareLevel : code >= fields_.compareLevel) break;
      ++first;
    }
    if (first == n || ch >= kChannels) {
      conversionNo_ += n;
      return n;
    }
    levelWaiting_ = false;
    // The matching conversion is the first one kept. With 8192 considered before this batch and a
    // match at position 10, the run is marked from number 8202 and a batch of 4096 leaves 4086 to
    // keep.
    markRunIndex(runConsidered_ + first);
  }
  std::size_t keep = n - first;
  if (fields_.sampleCount != 0) keep = static_cast<std::size_t>(std::min<uint64_t>(keep, fields_.sampleCount - runMade_));
  stored_ += fifo_.push(scratch_.data() + first * kConversionBytes, keep);
  conversionNo_ += first + keep;
  runMade_ += keep;
  // The discarded part is included because it used up clock time; runMade_ above counts only the
  // kept part.
  return first + keep;
}

// Takes one conversion without storing or counting it. conversionNo_ stays as it is, so repeated
// reads of a Counter signal give the same code until a conversion is counted elsewhere.
void Board::readOnce(uint8_t* codes, Clock::time_point now) {
  if (fields_.osiSelect >= kOsiInvalid) {  // the converter makes nothing
    std::memset(codes, 0, kConversionBytes);
    return;
  }
  for (int c = 0; c < kChannels; ++c)
    generators_[c].fill(codes + 2 * c, kConversionBytes, 1, seconds(now), 0.0, 1u << fields_.osiSelect,
                        kSubSampleSeconds, conversionNo_);
}

void Board::storeOne(Clock::time_point now) {
  std::array<uint8_t, kConversionBytes> conv{};
  readOnce(conv.data(), now);
  if (fields_.osiSelect >= kOsiInvalid) return;
  stored_ += fifo_.push(conv.data(), 1);
  ++conversionNo_;
  ++runMade_;
  // The sample count also limits single triggered conversions: with a count of 3, the third
  // trigger ends sampling.
  if (fields_.sampleCount != 0 && runMade_ >= fields_.sampleCount) sampling_ = false;
}

void Board::trigger(Clock::time_point now) {
  advance(now);
  if (!sampling_) return;
  switch (fields_.mode) {
    case SampleMode::IoTrigger: storeOne(now); break;
    case SampleMode::IoTriggerPeriodic:
      // Once the run is armed, further triggers do not restart its clock.
      if (!armed_) {
        beginRun(now);
        // This must follow beginRun(), which leaves armed_ false in this mode.
        armed_ = true;
      }
      break;
    case SampleMode::LevelTriggerPeriodic:  // forces the start
      // Marks the next conversion as the first one kept. A run that is no longer waiting keeps its
      // earlier mark.
      if (levelWaiting_) markRunIndex(runConsidered_);
      levelWaiting_ = false;
      break;
    case SampleMode::Periodic: break;
  }
}

// ---- requests ----

Outcome Board::control(uint32_t code, std::span<const uint8_t> in, uint32_t outCapacity,
                       OutputBuffer& out, Clock::time_point now) {
  out.clear();
  if (!isBoard()) return {kErrGenFailure, 0};  // a foreign or DFU device answers none of this
  switch (code) {
    case kIoctlCancel: return {};
    case kIoctlDriverVersion: {
      const std::size_t n = std::min<std::size_t>(driverVersion_.size(), kVersionTextBytes);
      // The terminating zero is counted only if the text is shorter than the field, and the
      // caller's buffer may cut both. The 26-character default needs 27 bytes; a buffer of 10 gets
      // 10 characters and no zero.
      const std::size_t len = std::min<std::size_t>(n < kVersionTextBytes ? n + 1 : n, outCapacity);
      uint8_t* p = out.resize(len);
      if (len == 0) return {kStatusSuccess, 0};
      std::memcpy(p, driverVersion_.data(), std::min(n, len));
      if (len > n) p[n] = 0;  // zero-terminated when shorter than the field
      return {kStatusSuccess, static_cast<uint32_t>(len)};
    }
    case kIoctlFifoRead: {
      advance(now);
      const SampleFifo::Segments s = fifo_.reserve(outCapacity);
      out.borrow(s.first, s.second);
      return {kStatusSuccess, static_cast<uint32_t>(s.size())};
    }
    case kIoctlFifoRunRead: {
      // Also keeps the unsigned subtraction below from wrapping. The count returned covers the
      // conversion bytes only, not the index in front of them.
      if (outCapacity < kFifoRunIndexBytes) return {kErrInvalidParameter, 0};
      advance(now);
      const SampleFifo::Run run = fifo_.reserveRun(outCapacity - kFifoRunIndexBytes);
      put_u64(out.resize(kFifoRunIndexBytes), run.firstIndex);
      out.borrow(run.bytes.first, run.bytes.second);
      return {kStatusSuccess, static_cast<uint32_t>(run.bytes.size())};
    }
    case kIoctlFifoStatus: return fifoStatus(outCapacity, out, now);
    case kIoctlFifoRunWait:
      // The input size is tested before its second word is read. The output check here is what
      // fifoWaitRead() relies on when it subtracts the prefix. Nothing waits in this method: the
      // last flag of the outcome leaves that to the caller.
      if (outCapacity < kFifoWaitPrefixBytes || in.size() != kFifoWaitInputBytes ||
          get_u32(in.data() + 4) > kMaxFifoWaitMs) {
        return {kErrInvalidParameter, 0};
      }
      return {kStatusSuccess, 0, false, true};
    case kIoctlFifoLevel:
      advance(now);
      return {kStatusSuccess, static_cast<uint32_t>(fifo_.level())};
    case kIoctlFifoInit:
      // Conversions already due are made first, so they are cleared with the rest. The run goes
      // on, and its index mark moves to the next conversion.
      advance(now);
      fifo_.clear();
      markRunIndex(runConsidered_);
      return {};
    case kIoctlQuery: return query(in, outCapacity, out, now);
    case kIoctlCommand: return command(in, now);
    default: return {kErrInvalidFunction, 0};
  }
}

// The FIFO status record (see driver_protocol.hpp).
Outcome Board::fifoStatus(uint32_t outCapacity, OutputBuffer& out, Clock::time_point now) {
  if (outCapacity < kFifoStatusBytes) return {kErrInvalidParameter, 0};
  advance(now);
  putFifoStatus(out.resize(kFifoStatusBytes));
  return {kStatusSuccess, kFifoStatusBytes};
}

// The caller must advance() first. The status request and the wait reply share this layout, so a
// change here alters both.
void Board::putFifoStatus(uint8_t* p) const noexcept {
  std::memset(p, 0, kFifoStatusBytes);
  put_u64(p, fifo_.produced());
  put_u64(p + 8, fifo_.dropped());
  put_u64(p + 16, fifo_.nextIndex());
  put_u32(p + 24, static_cast<uint32_t>(fifo_.level()));
  put_u32(p + 28, static_cast<uint32_t>(fifo_.capacity()));
  p[32] = sampling_ ? 1 : 0;
}

Board::WaitCheck Board::fifoWaitCheck(std::size_t wantBytes, Clock::time_point now) {
  advance(now);
  // Waiting longer is pointless when the FIFO is full, the run at its head has ended or sampling
  // has stopped, so these count as ready even with fewer bytes than wanted.
  if (wantBytes == 0 || fifo_.level() >= wantBytes || fifo_.space() < kConversionBytes || fifo_.headRunEnded() ||
      !sampling_) {
    return {true, std::nullopt};
  }
  // Only a periodic run that is making conversions has a known future; a
  // converter that waits for a trigger or a level is woken by events.
  if (!armed_ || rate_ <= 0.0 || levelWaiting_) return {false, std::nullopt};
  // Rounds up to whole conversions. With 16-byte conversions, 100 bytes wanted and 16 present, 84
  // are missing and 6 conversions are needed.
  const uint64_t needed = (wantBytes - fifo_.level() + kConversionBytes - 1) / kConversionBytes;
  uint64_t considered = runConsidered_ + needed;
  // A limited run ends at its sample count, so the wake-up is no later than its last conversion.
  if (fields_.sampleCount != 0) considered = std::min(considered, runConsidered_ + (fields_.sampleCount - runMade_));
  // The conversion number `considered` is due at that time; a microsecond
  // more keeps the floor in advance() from falling one short.
  const double at = runStartSec_ + static_cast<double>(considered) / rate_ + 1e-6;
  const auto due = created_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at));
  // The wake-up lies at least 10 us ahead, so a due time that has already passed cannot make the
  // caller spin.
  return {false, std::max(due, now + std::chrono::microseconds(10))};
}

Outcome Board::fifoWaitRead(uint32_t outCapacity, OutputBuffer& out, Clock::time_point now) {
  advance(now);
  const SampleFifo::Run run = fifo_.reserveRun(outCapacity - kFifoWaitPrefixBytes);
  uint8_t* p = out.resize(kFifoWaitPrefixBytes);
  put_u64(p, run.firstIndex);
  putFifoStatus(p + kFifoRunIndexBytes);
  out.borrow(run.bytes.first, run.bytes.second);
  return {kStatusSuccess, static_cast<uint32_t>(run.bytes.size())};
}

Outcome Board::query(std::span<const uint8_t> in, uint32_t outCapacity, OutputBuffer& out,
                     Clock::time_point now) {
  if (in.size() < kQueryBytes) return {kErrInvalidParameter, 0};
  const uint8_t group = in[0], cmd = in[1];
  // This reply is bare conversion data, without the group byte that starts the packet replies
  // below.
  if (group == kGroupAdc && cmd == kCmdAdcRead) {
    if (outCapacity < kAdcReadReplyBytes) return {kErrInvalidParameter, 0};
    readOnce(out.resize(kAdcReadReplyBytes), now);
    return {kStatusSuccess, static_cast<uint32_t>(out.size())};
  }
  if (outCapacity < kPacketBytes) return {kErrInvalidParameter, 0};
  uint8_t* p = out.resize(kPacketBytes);
  std::memset(p, 0, kPacketBytes);
  p[0] = group;  // unknown queries get the group byte and zeros
  if (group == kGroupAdc && cmd == kCmdGetConfig) {
    // The sample count may have ended the run by now, which changes the running bit in the reply.
    advance(now);
    const ConfigBytes c = reportedConfig();
    std::copy(c.begin(), c.end(), p + 1);
  } else if (group == kGroupAdc && cmd == kCmdDfuPinGet) {
    p[1] = dfuPin_;
  } else if (group == kGroupSystem && cmd == kCmdFirmwareVersion) {
    std::copy(firmwareVersion_.begin(), firmwareVersion_.end(), p + 1);
  } else if (group == kGroupSystem && cmd == kCmdFirmwareText2) {
    std::copy(firmwareText2_.begin(), firmwareText2_.end(), p + 1);
  }
  return {kStatusSuccess, static_cast<uint32_t>(out.size())};
}

Outcome Board::write(std::span<const uint8_t> in, Clock::time_point now) {
  if (!isBoard()) return {kErrGenFailure, 0};
  // The whole write is reported as taken, even if the packet is too short to be a command or is
  // not a known one.
  Outcome o{kStatusSuccess, static_cast<uint32_t>(in.size())};
  // The firmware takes a packet from the pipe like one from the command request.
  if (in.size() >= kQueryBytes) o.enterDfu = command(in, now).enterDfu;
  return o;
}

// A command packet; unknown commands are accepted and ignored, as the
// firmware does.
Outcome Board::command(std::span<const uint8_t> packet, Clock::time_point now) {
  if (packet.size() < kQueryBytes) return {kErrInvalidParameter, 0};
  const uint8_t group = packet[0], cmd = packet[1];
  auto param = [&](std::size_t i) -> uint8_t {
    // Parameters past the end of the packet read as 0. A short set-config packet thus clears the
    // remaining fields, and a sample period of 0 asks for the converter's maximum rate.
    return kPacketParamOffset + i < packet.size() ? packet[kPacketParamOffset + i] : 0;
  };
  if (group == kGroupAdc) {
    switch (cmd) {
      case kCmdSetConfig: {
        ConfigBytes c{};
        for (std::size_t i = 0; i < c.size(); ++i) c[i] = param(i);
        setConfig(c, now);
        break;
      }
      case kCmdStart:
        // Finishes what a run in progress still owes before beginRun() restarts the clock and the
        // sample count. The FIFO keeps its contents.
        advance(now);
        sampling_ = true;
        standBy_ = false;
        beginRun(now);
        break;
      case kCmdStop:
        // advance() does nothing once sampling_ is false, so the conversions due up to the stop
        // must be made before it is cleared.
        advance(now);
        sampling_ = false;
        break;
      case kCmdStandBy:
        advance(now);
        sampling_ = false;
        standBy_ = true;
        break;
      case kCmdReset:  // the converter resets; the configuration record stays
        advance(now);
        sampling_ = false;
        standBy_ = false;
        break;
      case kCmdDfuPinSet: dfuPin_ = param(0); break;
      default: break;
    }
  } else if (group == kGroupSystem && cmd == kCmdDfuMode) {
    advance(now);
    sampling_ = false;
    // Only the flag is returned; the board's own dfuMode_ is not changed here.
    return {kStatusSuccess, 0, true};
  }
  return {};
}

BoardStats Board::stats(Clock::time_point now) {
  advance(now);
  BoardStats s;
  s.serial = identity_.serial;
  s.path = path_;
  s.vid = identity_.vid;
  s.pid = identity_.pid;
  s.open = open;
  s.dfuMode = dfuMode_;
  s.requests = requests_;
  s.writes = writes_;
  s.opens = opens;
  s.refusedOpens = refusedOpens;
  s.cancels = cancels;
  s.fifoLevel = fifo_.level();
  s.fifoCapacity = fifo_.capacity();
  s.overflowBytes = fifo_.overflowBytes();
  s.conversions = stored_;
  s.produced = fifo_.produced();
  s.dropped = fifo_.dropped();
  s.sampling = sampling_;
  s.standBy = standBy_;
  s.converterValid = fields_.osiSelect < kOsiInvalid;
  s.rateHz = sampling_ && armed_ ? rate_ : 0.0;
  // During a level wait the rate is reported but no run clock, as the conversions made then are
  // discarded.
  if (sampling_ && armed_ && rate_ > 0.0 && !levelWaiting_) {
    // Conversion number c of the run's clock is made at runStartSec_ + (c + 1) / rate_.
    const double at = runStartSec_ + static_cast<double>(runIndexedFrom_ + 1) / rate_;
    // Adding created_ turns the board's own seconds back into clock time. At 1000 Hz, a run
    // indexed from conversion 0 reports a start 1 ms after the run began and a period of 1000000
    // ns.
    const auto start = created_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at));
    s.run = BoardStats::RunClock{std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count(),
                                 runFirstIndex_, 1e9 / rate_};
  }
  s.config = reportedConfig();
  s.dfuPin = dfuPin_;
  return s;
}

}  // namespace kavrix::sim
