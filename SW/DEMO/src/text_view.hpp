#pragma once

class QPlainTextEdit;
class QString;

namespace velmar {

// Appends `text` at the end of the view without an undo record, puts the
// caret at the end and scrolls to it.
void AppendAtEnd(QPlainTextEdit& view, const QString& text);

}  // namespace velmar
