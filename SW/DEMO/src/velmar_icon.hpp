#pragma once

#include <QIcon>

namespace velmar {

// The program's icon (icon 128): a board with a waveform, drawn at each
// size so that it stays sharp in the title bar and the task bar.
QIcon VelmarIcon();

}  // namespace velmar
