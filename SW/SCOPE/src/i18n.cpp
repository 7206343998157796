/*
 * Loads the two Chinese translations independently, so one that is missing does not keep the other
 * from being installed, and sets the font either way; a QApplication must already exist.
 */
#include "i18n.hpp"

#include <QApplication>
#include <QFont>
#include <QLibraryInfo>

namespace kavrix::scope {

std::vector<std::unique_ptr<QTranslator>> install_translations(const QLocale& locale) {
  std::vector<std::unique_ptr<QTranslator>> out;
  if (locale.language() != QLocale::Chinese) return out;
  auto own = std::make_unique<QTranslator>();
  if (own->load(locale, QStringLiteral("kavrix-scope"), QStringLiteral("_"), QStringLiteral(":/i18n"))) {
    // Qt does not take ownership, so the translator has to be handed to the caller to stay alive.
    QCoreApplication::installTranslator(own.get());
    out.push_back(std::move(own));
  }
  auto qt = std::make_unique<QTranslator>();
  if (qt->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QCoreApplication::installTranslator(qt.get());
    out.push_back(std::move(qt));
  }
  // Debian's fonts-wqy-microhei, as for Velmar.
  QFont font = QApplication::font();
  font.setFamilies({QStringLiteral("WenQuanYi Micro Hei"), font.family()});
  QApplication::setFont(font);
  return out;
}

}  // namespace kavrix::scope
