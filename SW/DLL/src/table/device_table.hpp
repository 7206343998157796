// The table this process works on: the shared one, or a private one when
// the runtime directory could not be used or the shared table's lock broke.
#pragma once

#include "table/table_layout.hpp"

namespace kavrix::lib {

TableLayout& device_table() noexcept;

// The lock of `table`, the table this process works on, failed with
// `error`: from now on the process works on a private table that holds the
// slots it owns, so its open boards keep working.
void table_lock_failed(TableLayout& table, int error) noexcept;

}  // namespace kavrix::lib
