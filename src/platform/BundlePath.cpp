#include "BundlePath.h"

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
    // The link itself, not QCoreApplication, which knows its file only once the application
    // object exists: the preferences, which ask for this, are made before it.
    return bundlePathForExecutable(QStringLiteral("/proc/self/exe"));
}

} // namespace keyhaven::platform
