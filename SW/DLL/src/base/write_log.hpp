// The library's diagnostic log: one file per process, KavrixIO.log in the
// working directory at load time, CR LF line ends.
#pragma once

#include <cstdint>

namespace kavrix::lib {

// The library's own small formatter (%% %d %x %X %f %g %s, any other
// character after % prints one character). One call reaches the file as one
// piece: lines of two threads never interleave. Does nothing while the log
// switch is off or no log is open.
// No printf format attribute: this is not printf ("%5d" would print '5'
// from an int and then "d"; there are no widths, lengths or precisions),
// so the compiler's printf checks would check the wrong thing.
void WriteLog(const char* format, ...) noexcept;

// The trace lines of an export that takes a device index:
// "Kavrix[<index>] <name>++" and "Kavrix[<index>] <name>--".
void trace_entry(uint8_t index, const char* name) noexcept;
void trace_exit(uint8_t index, const char* name) noexcept;

}  // namespace kavrix::lib
