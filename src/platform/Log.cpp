#include "Log.h"

#include <QDebug>

namespace keyhaven::platform {

void logLine(const QString &line)
{
    qInfo().noquote() << line;
}

} // namespace keyhaven::platform
