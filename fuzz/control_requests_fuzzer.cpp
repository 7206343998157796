// The simulator's control requests (what kavrix-sim sends on sim.sock, one
// JSON object per line) with any text. Every request gets a reply with a
// boolean "ok", and a refusal carries an "error" text; nothing throws. The
// boards a run plugs are unplugged again so the simulator stays small.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "control_commands.hpp"
#include "core.hpp"

namespace {

constexpr const char* kSerial = "KXFZ0001";

// A fresh runtime directory under /tmp.
std::string fresh_runtime_dir() {
  char tmpl[] = "/tmp/kavrix-fuzz-control-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  return std::string(tmpl) + "/kavrix";
}

kavrix::sim::Simulator::Core& core() {
  static kavrix::sim::Simulator::Core instance(fresh_runtime_dir(), 64 * 1024, {kavrix::sim::BoardIdentity{kSerial}});
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  core();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& c = core();
  const auto reply = kavrix::sim::run_control_request(std::string_view(reinterpret_cast<const char*>(data), size), c);
  if (!reply.is_object() || !reply.contains("ok") || !reply["ok"].is_boolean()) std::abort();
  if (!reply["ok"].get<bool>() && !(reply.contains("error") && reply["error"].is_string())) std::abort();
  // What the control session sends back must always serialise.
  (void)reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  for (const auto& device : c.list()) {
    if (device.serial != kSerial) c.unplug(device.serial);
  }
  const auto stats = c.stats(kSerial);
  if (!stats || stats->dfuMode) {
    c.unplug(kSerial);
    c.plug({kSerial});
  }
  c.clearFaults(kSerial);
  return 0;
}
