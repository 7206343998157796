// The faults armed on one board, taken one at a time as requests match them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kavrix/sim/simulator.hpp"

namespace kavrix::sim {

class FaultTable {
 public:
  void add(const Fault& fault) { faults_.push_back(fault); }
  void clear() noexcept { faults_.clear(); }
  bool empty() const noexcept { return faults_.empty(); }

  // The first armed fault that a control request of `code` triggers.
  std::optional<Fault> takeControl(uint32_t code);
  // The first armed fault that a pipe write triggers.
  std::optional<Fault> takeWrite();
  // Whether an open is to be refused.
  bool takeRefuseOpen();

 private:
  template <class Match>
  std::optional<Fault> take(Match match);

  std::vector<Fault> faults_;
};

}  // namespace kavrix::sim
