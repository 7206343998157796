// One board opened by this process for as long as the Board lives.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "KavrixIO.h"
#include "kavrix/acq/settings.hpp"

namespace kavrix::acq {

class Board {
 public:
  // Opens the board whose serial equals `serial` after upper-casing. The
  // library's open matches any part of a board's interface path, so the
  // serial is checked before and after: another board that got opened is
  // closed again and refused. Throws Error: NoBoard when no such board is
  // present, Busy when another process has it open, Device when the driver
  // refused the open.
  explicit Board(const std::string& serial);
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  const std::string& serial() const noexcept { return serial_; }
  uint8_t index() const noexcept { return index_; }

  // The board's configuration record (throws Error(Device) or BoardLeft).
  ADCConfig config() const;
  // Sends `c` with Running cleared.
  void set_config(ADCConfig c) const;
  // Applies `s` to the board's current record, sends it and returns what the
  // board then reports. Throws Error(BadSetting) for a rate out of reach.
  ADCConfig configure(const Settings& s) const;

  // One conversion: AN1..AN8 codes.
  std::array<int16_t, 8> read() const;

  // Version texts: 1 driver, 2 firmware, 3 second firmware text; cut at the
  // first zero byte, bytes that are not UTF-8 and control characters
  // replaced with U+FFFD (device_text), so any writer can store them.
  std::string version(uint8_t select) const;

  // A failed request: BoardLeft when the board is gone, else Device, with a
  // message naming the board and `what`.
  [[noreturn]] void fail(const std::string& what) const;
  // Whether the device table still shows this board open at our index.
  bool present() const;

 private:
  std::string serial_;
  uint8_t index_ = KAVRIX_NO_DEVICE;
};

}  // namespace kavrix::acq
