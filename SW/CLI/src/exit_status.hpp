// The command's exit statuses.
#pragma once

namespace kavrix::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitLoss = 3;
inline constexpr int kExitInterrupted = 130;

// A failure outranks a loss, and a loss outranks success.
inline int worse(int a, int b) {
  auto rank = [](int s) { return s == kExitFailure ? 2 : s == kExitLoss ? 1 : 0; };
  return rank(a) >= rank(b) ? a : b;
}

}  // namespace kavrix::cli
