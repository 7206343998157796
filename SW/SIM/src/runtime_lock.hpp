// The runtime directory as the simulator claims it: created 0700 when
// missing, refused when another user owns it or others may write it, and
// locked so that only one simulator serves it. The lock dies with its
// process, so a killed simulator never blocks the next one.
#pragma once

#include <string>

#include <kavrix/unique_fd.hpp>

namespace kavrix::sim {

class RuntimeLock {
 public:
  explicit RuntimeLock(const std::string& dir);  // throws std::runtime_error naming the problem

 private:
  UniqueFd lock_;
};

}  // namespace kavrix::sim
