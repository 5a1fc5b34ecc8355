#pragma once

#include <QString>

namespace keyhaven::platform {

// The folder named *.app that holds the running executable, links resolved; else the
// executable itself.
QString mainBundlePath();
// The same rule for any executable path.
QString bundlePathForExecutable(const QString &executablePath);

} // namespace keyhaven::platform
