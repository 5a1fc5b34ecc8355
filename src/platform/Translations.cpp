#include "Translations.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QTranslator>

namespace keyhaven::platform {

QStringList translationFolders(const QString &bundlePath)
{
    const QDir bundle(bundlePath);
    const QString relative = QStringLiteral("share/keyhaven/translations");
    return {QDir::cleanPath(bundle.absoluteFilePath(QStringLiteral("../") + relative)),
            QDir::cleanPath(bundle.absoluteFilePath(QStringLiteral("../../../") + relative))};
}

namespace {

// The file of the first of the locale's languages, in the user's order, that has one in
// `folder`: "<name>_de_DE.qm", "<name>_de.qm", ...; none when English, the texts' own language,
// comes first.
QString translationFile(const QLocale &locale, const QString &name, const QString &folder)
{
    for (QString language : locale.uiLanguages()) {
        language.replace(QLatin1Char('-'), QLatin1Char('_'));
        if (language == QLatin1String("C") || language.startsWith(QLatin1String("en")))
            return {};
        for (QString tried = language; !tried.isEmpty();) {
            const QString file =
                QDir(folder).filePath(name + QLatin1Char('_') + tried + QStringLiteral(".qm"));
            if (QFileInfo::exists(file))
                return file;
            const qsizetype cut = tried.lastIndexOf(QLatin1Char('_'));
            tried = cut > 0 ? tried.left(cut) : QString();
        }
    }
    return {};
}

bool install(const QString &file)
{
    if (file.isEmpty())
        return false;
    // Owned by the application, which keeps it for its life.
    auto *translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(file)) {
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    return true;
}

} // namespace

bool installTranslations(const QLocale &locale, const QStringList &folders)
{
    // Qt's own texts (the file chooser, a text field's menu), where they are installed.
    install(translationFile(locale, QStringLiteral("qtbase"),
                            QLibraryInfo::path(QLibraryInfo::TranslationsPath)));
    for (const QString &folder : folders) {
        if (install(translationFile(locale, QStringLiteral("keyhaven"), folder)))
            return true;
    }
    return false;
}

} // namespace keyhaven::platform
