/*
 * Hands out the table this process works on through one atomic pointer. Each function loads the
 * pointer once, so its null test and its later use see the same value.
 */
#include "table/device_table.hpp"

#include <atomic>
#include <cstring>

#include "base/write_log.hpp"
#include "table/shared_table.hpp"

namespace kavrix::lib {

namespace {
// Trivially destructible: the monitor thread may still ask while the
// process runs its exit handlers.
constinit std::atomic<SharedTable*> g_bound{nullptr};
}  // namespace

void bind_device_table(SharedTable* table) noexcept { g_bound.store(table, std::memory_order_release); }

TableLayout& device_table() noexcept {
  struct IdleTable {
    TableLayout table;
    IdleTable() noexcept { initialise_table(table); }
  };
  static IdleTable idle;
  SharedTable* bound = g_bound.load(std::memory_order_acquire);
  return bound != nullptr ? bound->layout() : idle.table;
}

bool device_table_is_shared() noexcept {
  const SharedTable* bound = g_bound.load(std::memory_order_acquire);
  return bound != nullptr && bound->is_shared();
}

void table_lock_failed(TableLayout& table, int error) noexcept {
  SharedTable* bound = g_bound.load(std::memory_order_acquire);
  // A thread that reports the failure after another has already switched tables still names the
  // old one; its report ends here.
  if (bound == nullptr || &bound->layout() != &table) return;
  // True only for the call that made the switch, so threads racing here log it once.
  if (bound->fall_back_to_private()) {
    WriteLog("Device table not shared (its lock failed: %s): this process works alone\n", std::strerror(error));
  }
}

}  // namespace kavrix::lib
