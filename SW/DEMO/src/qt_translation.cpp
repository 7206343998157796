/*
 * Fills the caller's translator from Qt's own translations directory; installing it is left to the
 * caller.
 */
#include "qt_translation.hpp"

#include <QLibraryInfo>
#include <QTranslator>

namespace velmar {

bool LoadQtChineseTranslation(QTranslator& translator) {
  return translator.load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath));
}

}  // namespace velmar
