/*
 * Picks the armed fault, if there is one, that applies to a control request, a write or an open;
 * the three callers differ only in the match they pass to take().
 */
#include "fault_table.hpp"

#include "kavrix/driver_protocol.hpp"

namespace kavrix::sim {

template <class Match>
std::optional<Fault> FaultTable::take(Match match) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!match(*it)) continue;
    Fault taken = *it;
    // A count of 3 serves three requests: 3 to 2, 2 to 1, then the entry is erased.
    if (it->count == 1) {
      faults_.erase(it);
    } else if (it->count > 1) {
      --it->count;
    }  // count 0: armed until cleared
    return taken;
  }
  return std::nullopt;
}

std::optional<Fault> FaultTable::takeControl(uint32_t code) {
  return take([code](const Fault& f) {
    switch (f.kind) {
      case FaultKind::Fail:
      case FaultKind::Vanish: return !f.code || *f.code == code;
      case FaultKind::NoReply: return f.code.value_or(proto::kIoctlQuery) == code;
      case FaultKind::BadGroup: return code == proto::kIoctlQuery;
      case FaultKind::Unknown: return f.code.value_or(proto::kIoctlFifoRunWait) == code;
      default: return false;
    }
  });
}

std::optional<Fault> FaultTable::takeWrite() {
  return take([](const Fault& f) {
    switch (f.kind) {
      case FaultKind::Fail:
      // A fault with a code is meant for that control request, so writes leave it armed.
      case FaultKind::Vanish: return !f.code;
      case FaultKind::WritePending:
      case FaultKind::WriteZero: return true;
      default: return false;
    }
  });
}

bool FaultTable::takeRefuseOpen() {
  return take([](const Fault& f) { return f.kind == FaultKind::RefuseOpen; }).has_value();
}

}  // namespace kavrix::sim
