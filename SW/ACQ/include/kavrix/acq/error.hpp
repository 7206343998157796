// The one exception type of the acquisition library. Its message names the
// board, what failed and what to do; its kind lets a program map it to an
// exit status or a Python exception class without parsing text.
#pragma once

#include <stdexcept>
#include <string>

namespace kavrix::acq {

enum class ErrorKind {
  NoBoard,      // no board with that serial is present
  Busy,         // the board is open in another process
  BadSetting,   // a setting outside its range, or settings that do not go together
  BoardLeft,    // the board was unplugged while in use
  Device,       // the board or its driver refused or failed a request
  Output,       // a file cannot be created or written (exists, disk full, ...)
};

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const noexcept { return kind_; }

 private:
  ErrorKind kind_;
};

}  // namespace kavrix::acq
