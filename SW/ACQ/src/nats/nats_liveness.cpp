// The liveness periods, from the environment once: tests shorten them.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "kavrix/acq/nats.hpp"

namespace kavrix::acq::nats {

// Sets the abandon and refresh periods together from one variable in seconds; unset or refused
// text leaves both defaults.
const Liveness& liveness() {
  static const Liveness value = [] {
    Liveness l;
    const char* text = std::getenv("KAVRIX_NATS_ABANDON_S");
    if (!text) return l;
    const std::string_view t(text);
    double s = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), s, std::chars_format::fixed);
    // Trailing text such as "30s" is refused, and the negated comparisons also refuse NaN, which
    // from_chars can parse.
    if (ec != std::errc() || end != t.data() + t.size() || !(s >= 1) || !(s <= 3600)) return l;
    l.abandonMs = static_cast<int>(std::lround(s * 1000));
    l.refreshMs = l.abandonMs / 6;
    return l;
  }();
  return value;
}

}  // namespace kavrix::acq::nats
