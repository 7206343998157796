#include "transport/uis_tx.hpp"

#include "driver/driver_connection.hpp"
#include "driver/handle_table.hpp"
#include "base/write_log.hpp"

#include <kavrix/driver_protocol.hpp>

namespace kavrix::lib {

namespace {

uint8_t write_and_wait(uint64_t handle, const void* data, uint32_t size, uint32_t timeoutMs) noexcept {
  const auto connection = resolve_handle(handle);
  if (!connection) {
    WriteLog("WriteFile fail err=%d\n", static_cast<int>(proto::kErrInvalidHandle));
    return 0;
  }
  auto write = connection->write(data, size);
  // Completed at once: success whatever count the driver reports.
  if (write.status() == proto::kStatusSuccess) return 1;
  if (!write.pending()) {
    WriteLog("WriteFile fail err=%d\n", static_cast<int>(write.status()));
    return 0;
  }
  WriteLog("dwTimeOut=%d\n", static_cast<int>(timeoutMs));
  if (write.wait_for(std::chrono::milliseconds(timeoutMs))) {
    WriteLog("%s wTxSize=%d\n", "WAIT_OBJECT_0", static_cast<int>(write.count()));
    return write.status() == proto::kStatusSuccess && write.count() != 0 ? 1 : 0;
  }
  write.cancel();
  WriteLog("WriteFile TimeOut\n");
  // The caller's bytes stay borrowed until the cancelled write has ended.
  write.wait();
  return 0;
}

}  // namespace

// The lines keep the Windows names (WriteFile, WAIT_OBJECT_0, dwTimeOut) and
// their spacing ("hand =%d") letter for letter: log readers search for them.
uint8_t UIS_Tx(uint64_t handle, const void* data, uint32_t size, uint32_t timeoutMs) noexcept {
  WriteLog("%s++\n", "UIS_Tx");
  WriteLog("hand =%d wTxSize = %d\n", static_cast<int>(static_cast<uint32_t>(handle)),
           static_cast<int>(size));
  const uint8_t result = write_and_wait(handle, data, size, timeoutMs);
  WriteLog("%s--\n", "UIS_Tx");
  return result;
}

}  // namespace kavrix::lib
