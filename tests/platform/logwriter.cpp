// Writes a fixed set of log messages, one of each kind, for tst_log to read from its standard
// error. "--qt-default" leaves Qt's default handler in place, to compare against.
#include "platform/Log.h"

#include <QCoreApplication>
#include <QFile>
#include <QLoggingCategory>

using namespace keyhaven::platform;

namespace {
Q_LOGGING_CATEGORY(lcWriter, "keyhaven.logwriter")
}

int main(int argc, char **argv)
{
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    if (mode != "--qt-default")
        installLogMessageHandler();
    QCoreApplication qtApplication(argc, argv);

    logLine(QStringLiteral("information"));
    logWarning(QStringLiteral("a warning"));
    logError(QStringLiteral("an error"));
    qDebug("debugging");
    qCWarning(lcWriter, "in a category");
    logWarning(QStringLiteral("first line\nsecond line"));
    // One of Qt's own.
    QFile unnamed;
    (void)unnamed.open(QIODevice::ReadOnly);
    return 0;
}
