#pragma once

#include <QLocale>
#include <QString>
#include <QStringList>

namespace keyhaven::platform {

// The folders where Keyhaven's translations are looked for, beside the bundle at `bundlePath`:
// share/keyhaven/translations of the build tree (the bundle's folder) or of the installed prefix
// (lib/keyhaven/ above the bundle).
QStringList translationFolders(const QString &bundlePath);

// Installs the translation of Keyhaven's texts for `locale`'s languages, the first found in
// `folders`, and Qt's own for its dialogs. True when one of Keyhaven's was installed (none is for
// English, the texts' own language). Needs the application object; main thread.
bool installTranslations(const QLocale &locale, const QStringList &folders);

} // namespace keyhaven::platform
