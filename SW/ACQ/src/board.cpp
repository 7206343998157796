/*
 * Opens one board by its serial number and keeps the library's index for it until the object is
 * destroyed. The constructor finds the serial in the board list, opens it and checks that the
 * index really belongs to that serial. Later requests go through this index, and one that the
 * library reports as failed ends in fail(), which throws BoardLeft or Device depending on whether
 * the board is still present.
 */
#include "kavrix/acq/board.hpp"

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "kavrix/acq/boards.hpp"
#include "kavrix/acq/error.hpp"
#include "kavrix/acq/utf8_text.hpp"

namespace kavrix::acq {

namespace {

std::optional<BoardEntry> find(const std::string& serial) {
  for (const auto& b : list_boards())
    if (b.serial == serial) return b;
  return std::nullopt;
}

// Empty when no device has this index, so a comparison with a real serial fails.
std::string serial_at(uint8_t index) {
  char text[16] = {};
  if (Kavrix_GetSerialNo(index, text) == DEV_NOT_EXIST) return {};
  text[sizeof text - 1] = '\0';
  return upper_serial(text);
}

}  // namespace

Board::Board(const std::string& serial) : serial_(upper_serial(serial)) {
  const std::string who = "board " + serial_ + ": ";
  auto before = find(serial_);
  if (!before) {
    // A program that opens right after start may run before the library's
    // first enumeration; give the table a short, bounded moment.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (!before && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      before = find(serial_);
    }
  }
  if (!before) throw Error(ErrorKind::NoBoard, who + "no such board is present (see: kavrix list)");
  if (before->state == BoardState::Busy)
    throw Error(ErrorKind::Busy, who + "busy: another program has it open (close that program first)");
  const uint8_t index = Kavrix_OpenDeviceByNumber(serial_.c_str());
  if (index == KAVRIX_NO_DEVICE) {
    // A second look at the list tells a board unplugged since the first look from one another
    // program opened in between.
    const auto after = find(serial_);
    if (!after) throw Error(ErrorKind::NoBoard, who + "the board left while it was being opened");
    if (after->state == BoardState::Busy)
      throw Error(ErrorKind::Busy, who + "busy: another program has it open (close that program first)");
    throw Error(ErrorKind::Device, who + "the driver refused to open it (is another program using it?)");
  }
  // The destructor does not run when a constructor throws, so a wrong board must be closed here.
  if (serial_at(index) != serial_) {
    // The open matched part of another board's path.
    Kavrix_CloseDevice(index);
    throw Error(ErrorKind::NoBoard, who + "no such board is present (see: kavrix list)");
  }
  index_ = index;
}

Board::~Board() {
  if (index_ != KAVRIX_NO_DEVICE) Kavrix_CloseDevice(index_);
}

// The serial is compared too: an open device at this index counts only if it is still this board.
bool Board::present() const {
  char text[16] = {};
  return Kavrix_GetSerialNo(index_, text) == DEV_EXIST_OPENED && upper_serial(text) == serial_;
}

void Board::fail(const std::string& what) const {
  // An unplug fails the request at once, but the library learns of the
  // departure from its hot-plug monitor a moment later; give it that moment
  // so that the error names the cause.
  bool gone = !present();
  // At most 50 waits of 20 ms, about one second, ending early once the board is gone.
  for (int i = 0; !gone && i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gone = !present();
  }
  if (gone)
    throw Error(ErrorKind::BoardLeft, "board " + serial_ + ": the board left (" + what + " failed); plug it in again");
  throw Error(ErrorKind::Device, "board " + serial_ + ": " + what + " failed (unplug and plug the board in again)");
}

ADCConfig Board::config() const {
  ADCConfig c{};
  if (!Kavrix_ADCGetConfig(index_, &c)) fail("reading the configuration");
  return c;
}

// `c` is a copy, so clearing RUNNING leaves the caller's configuration as it was.
void Board::set_config(ADCConfig c) const {
  ADC_SET(&c, RUNNING, 0);
  if (!Kavrix_ADCSetConfig(index_, &c)) fail("sending the configuration");
}

ADCConfig Board::configure(const Settings& s) const {
  set_config(apply(s, config()));
  // Read back, so the caller gets what the library reports rather than what was sent.
  return config();
}

std::array<int16_t, 8> Board::read() const {
  uint16_t raw[8] = {};
  if (!Kavrix_ADCRead(index_, raw)) fail("reading a conversion");
  std::array<int16_t, 8> codes{};
  // Same bits read as signed: 0xFFFF becomes -1.
  for (int i = 0; i < 8; ++i) codes[i] = static_cast<int16_t>(raw[i]);
  return codes;
}

std::string Board::version(uint8_t select) const {
  char text[64] = {};
  if (!Kavrix_GetVersion(index_, select, text)) fail("reading the version text");
  return device_text(std::string_view(text, sizeof text - 1));
}

}  // namespace kavrix::acq
