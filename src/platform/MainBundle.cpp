#include "MainBundle.h"

#include "BuildInfo.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace keyhaven::platform {

BundleInfo BundleInfo::fromBuild()
{
    return BundleInfo({
        {BundleShortVersionKey, QStringLiteral(KEYHAVEN_SHORT_VERSION)},
        {BundleVersionKey, QStringLiteral(KEYHAVEN_BUILD_NUMBER)},
        {BundleCopyrightKey, QString::fromUtf8(KEYHAVEN_COPYRIGHT)},
    });
}

std::optional<QString> BundleInfo::value(const QString &key) const
{
    const auto it = m_values.find(key);
    // An unknown key gives nullopt rather than an empty string, so absence can be told from an
    // empty value.
    if (it == m_values.end())
        return std::nullopt;
    return *it;
}

QString bundlePathForExecutable(const QString &executablePath)
{
    const QFileInfo executable(executablePath);
    // canonicalFilePath is empty when the file cannot be resolved, and the path is then used as
    // given. Traced: "/opt/K.app/keyhaven" gives "/opt/K.app", while "/usr/bin/keyhaven" gives
    // itself.
    const QString resolved =
        executable.canonicalFilePath().isEmpty() ? executablePath : executable.canonicalFilePath();
    const QFileInfo resolvedInfo(resolved);
    const QString folder = resolvedInfo.absolutePath();
    if (folder.endsWith(QLatin1String(".app")))
        return folder;
    return resolved;
}

QString mainBundlePath()
{
    return bundlePathForExecutable(QCoreApplication::applicationFilePath());
}

} // namespace keyhaven::platform
