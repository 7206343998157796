// The many-board mode of kavrix_soak.
#pragma once

namespace kavrix::bench {

// Streams `boards` boards at 200 kSPS for `seconds`, one reader process per
// board reading runs every `periodMs`; prints the figures. Exit status.
// `fixedInputs`: AN2..AN8 carry fixed codes, so the daemon's figure leaves
// out the simulated firmware's signal synthesis.
int soak_boards(int boards, double seconds, unsigned periodMs, bool fixedInputs);

}  // namespace kavrix::bench
