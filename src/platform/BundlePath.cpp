#include "BundlePath.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace keyhaven::platform {

QString bundlePathForExecutable(const QString &executablePath)
{
    const QFileInfo executable(executablePath);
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
