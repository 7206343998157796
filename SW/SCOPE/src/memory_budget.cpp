/*
 * Works out whether a history fits in memory and, by bisection, the longest one in whole seconds
 * that does. Sizes come from the same layout the history itself uses, and one reserved value, the
 * largest uint64_t, stands for a size or budget without limit.
 */
#include "memory_budget.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <string>

#include "history.hpp"

namespace kavrix::scope {

namespace {
constexpr uint64_t kUnbounded = std::numeric_limits<uint64_t>::max();
constexpr std::size_t kMaxDigits = 15;  // kB: below 2^64 bytes once multiplied
constexpr std::size_t kMaxMeminfo = 1 << 16;

uint64_t bytes_of(double rateHz, double seconds) {
  const auto n = history_conversions(rateHz, seconds);
  return n ? History::bytes_for(*n) : kUnbounded;
}
}  // namespace

std::optional<uint64_t> parse_mem_available(std::string_view text) {
  constexpr std::string_view key = "MemAvailable:";
  std::size_t at = 0;
  for (;;) {
    at = text.find(key, at);
    if (at == std::string_view::npos) return std::nullopt;
    // Only a key at the start of a line counts; one found inside another line is passed over.
    if (at == 0 || text[at - 1] == '\n') break;
    at += key.size();
  }
  std::string_view rest = text.substr(at + key.size());
  rest = rest.substr(0, rest.find('\n'));
  std::size_t i = 0;
  while (i < rest.size() && rest[i] == ' ') ++i;
  const std::size_t digits = i;
  uint64_t kb = 0;
  for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
    if (i - digits >= kMaxDigits) return std::nullopt;
    kb = kb * 10 + static_cast<uint64_t>(rest[i] - '0');
  }
  // At least one digit and exactly " kB" must follow, so a changed format yields nullopt instead
  // of a wrong number.
  if (i == digits || rest.substr(i) != " kB") return std::nullopt;
  return kb * 1024;
}

std::optional<uint64_t> read_mem_available() {
  std::ifstream in("/proc/meminfo", std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxMeminfo, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Cut to what was really read, since the buffer is made larger than the text is expected to be.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return parse_mem_available(text);
}

HistoryFit fit_history(double rateHz, double seconds, uint64_t budgetBytes) {
  HistoryFit fit;
  fit.budget = budgetBytes;
  fit.bytes = bytes_of(rateHz, seconds);
  // Beyond any memory does not fit, even when the memory is unknown.
  const auto within = [budgetBytes](uint64_t bytes) { return bytes != kUnbounded && bytes <= budgetBytes; };
  fit.fits = within(fit.bytes);
  // Every conversion takes at least its 16 bytes of codes: an upper bound
  // for the search, then the longest whole second that fits.
  const double bound = rateHz > 0 ? static_cast<double>(budgetBytes) / 16 / rateHz + 1 : 0;
  // The cap keeps the cast in range when the budget is unbounded. A rate of zero or less leaves
  // the result at 0.
  uint64_t lo = 0, hi = static_cast<uint64_t>(std::min(bound, 1e12));
  while (lo < hi) {
    // Rounds up, because with lo = 4 and hi = 5 a middle of 4 that fits would repeat forever.
    const uint64_t mid = lo + (hi - lo + 1) / 2;
    if (within(bytes_of(rateHz, static_cast<double>(mid))))
      lo = mid;
    else
      hi = mid - 1;
  }
  fit.largestSeconds = lo;
  return fit;
}

HistoryFit fit_history_now(double rateHz, double seconds, const MemAvailableSource& source) {
  const std::optional<uint64_t> available = source ? source() : read_mem_available();
  // With the available memory unknown, only a history past the limit of history_conversions is
  // refused.
  return fit_history(rateHz, seconds, available ? *available / 2 : kUnbounded);
}

}  // namespace kavrix::scope
