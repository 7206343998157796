// The interface language: English in the source, Chinese from the
// translation built into the program, chosen by the locale.
#pragma once

#include <QLocale>
#include <QTranslator>
#include <memory>
#include <vector>

class QApplication;

namespace kavrix::scope {

// Installs the scope's and Qt's own translations for `locale` (none for
// English) and, for Chinese, the CJK font Velmar uses. The translators live
// as long as the returned objects.
std::vector<std::unique_ptr<QTranslator>> install_translations(const QLocale& locale);

}  // namespace kavrix::scope
