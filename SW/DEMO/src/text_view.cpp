/*
 * Adds text through a cursor of its own on the document, so the operator's caret or selection
 * never decides where the text lands or gets overwritten.
 */
#include "text_view.hpp"

#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTextDocument>

namespace velmar {

void AppendAtEnd(QPlainTextEdit& view, const QString& text) {
  QTextDocument& doc = *view.document();
  const bool undo = doc.isUndoRedoEnabled();
  doc.setUndoRedoEnabled(false);
  QTextCursor cursor(&doc);
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(text);
  doc.setUndoRedoEnabled(undo);
  view.moveCursor(QTextCursor::End);
  view.ensureCursorVisible();
}

}  // namespace velmar
