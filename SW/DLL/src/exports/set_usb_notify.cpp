// The hot-plug callback and the log switch.
#include "KavrixIO.h"
#include "monitor/process_monitor.hpp"
#include "base/process_state.hpp"
#include "base/write_log.hpp"

using namespace kavrix::lib;

extern "C" KAVRIX_API uint8_t Kavrix_SetUSBNotify(uint8_t byLogSwitch, USBNotifyCallback pCallback) {
  constexpr const char* kTrace = "Kavrix_SetUSBNotify";
  start_monitor_if_due();
  WriteLog("%s++\n", kTrace);
  set_notify_callback(pCallback);
  set_log_switch(byLogSwitch);
  WriteLog("%s--\n", kTrace);  // dropped when the switch is now off
  return 0;  // always: callers have never had a result to test here
}
