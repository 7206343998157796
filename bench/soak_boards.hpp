// The many-board mode of kavrix_soak.
#pragma once

namespace kavrix::bench {

// Streams `boards` boards at 200 kSPS for `seconds`, one reader process per
// board reading runs every `periodMs`; prints the figures. Exit status.
int soak_boards(int boards, double seconds, unsigned periodMs);

}  // namespace kavrix::bench
