#pragma once

class QTranslator;

namespace velmar {

// Loads Qt's own Chinese (PRC) translation, so that the standard buttons of
// message boxes read "确定". False when the translation is not installed;
// the program then runs with Qt's English button texts.
bool LoadQtChineseTranslation(QTranslator& translator);

}  // namespace velmar
