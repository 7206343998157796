// Where all processes of one user meet: the library, the driver and the
// simulator's control command agree on this one rule.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>

namespace kavrix::proto {

// The simulator's control socket in the runtime directory (kavrix-sim's
// requests and the simulator's replies).
inline constexpr std::string_view kSimSocketName = "sim.sock";

// $XDG_RUNTIME_DIR/kavrix when XDG_RUNTIME_DIR is an absolute path, else
// /tmp/kavrix-<uid>. No trailing slash. Creating and checking it is the
// caller's job (mode 0700, owned by the user, not writable by others).
inline std::string runtime_dir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/kavrix";
  return "/tmp/kavrix-" + std::to_string(::getuid());
}

}  // namespace kavrix::proto
