// The table this process works on: the shared one, or a private one when
// the runtime directory could not be used.
#pragma once

#include "table/table_layout.hpp"

namespace kavrix::lib {

TableLayout& device_table() noexcept;

}  // namespace kavrix::lib
