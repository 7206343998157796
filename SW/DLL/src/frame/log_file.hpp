// Opening and closing the process's log file; WriteLog writes to it.
#pragma once

namespace kavrix::lib {

// Creates or empties KavrixIO.log in the working directory. Without it every
// log line is dropped and the library works as usual.
void open_log_file() noexcept;

// Closes the log; from then on WriteLog writes nothing.
void close_log_file() noexcept;

}  // namespace kavrix::lib
