// Opening and closing the process's log file; WriteLog writes to it.
#pragma once

namespace kavrix::lib {

// Creates or empties the log: KAVRIX_LOG when set (empty: no log), else
// KavrixIO.log in the working directory. Only a regular file of this user
// is kept. Without it every log line is dropped and the library works as
// usual.
void open_log_file() noexcept;

// Closes the log; from then on WriteLog writes nothing.
void close_log_file() noexcept;

}  // namespace kavrix::lib
