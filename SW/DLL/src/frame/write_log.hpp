// The library's diagnostic log: one file per process, KavrixIO.log in the
// working directory at load time, CR LF line ends.
#pragma once

namespace kavrix::lib {

// The library's own small formatter (%% %d %x %X %f %g %s, any other
// character after % prints one character). One call reaches the file as one
// piece: lines of two threads never interleave. Does nothing while the log
// switch is off or no log is open.
void WriteLog(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));

}  // namespace kavrix::lib
