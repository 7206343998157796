// The table this process works on: the shared one, or a private one when
// the runtime directory could not be used or the shared table's lock broke.
#pragma once

#include "table/table_layout.hpp"

namespace kavrix::lib {

class SharedTable;

// The composition root binds this process's table once it is attached at
// load, and unbinds it (null) before it is detached at unload.
void bind_device_table(SharedTable* table) noexcept;

// The bound table's current layout. Unbound (before load or after unload,
// where no caller should be) an empty idle table stands in, so that nothing
// reads unmapped memory.
TableLayout& device_table() noexcept;

// Whether the bound table is the user's shared one.
bool device_table_is_shared() noexcept;

// The lock of `table`, the table this process works on, failed with
// `error`: from now on the process works on a private table that holds the
// slots it owns, so its open boards keep working.
void table_lock_failed(TableLayout& table, int error) noexcept;

}  // namespace kavrix::lib
