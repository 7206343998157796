/*
 * Hands out the compile's date and time as static string literals.
 */
#include "base/build_identity.hpp"

namespace kavrix::lib {

const char* build_date() noexcept { return __DATE__; }
const char* build_time() noexcept { return __TIME__; }

}  // namespace kavrix::lib
