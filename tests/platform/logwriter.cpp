// Writes a fixed set of log messages, one of each kind, for tst_log to read from its standard
// error. "--qt-default" leaves Qt's default handler in place, to compare against;
// "--display-lost" writes Qt's warning of a lost Wayland connection with the exit hook in place.
#include "platform/Application.h"
#include "platform/ExitHook.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"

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

    if (mode == "--display-lost") {
        Application application;
        NotificationCenter::defaultCenter().addObserver(
            &application, [](const Notification &) { logLine(QStringLiteral("will-terminate")); },
            ApplicationWillTerminateNotification);
        terminateApplicationAtExit();
        qWarning("The Wayland connection broke. Did the Wayland compositor die?");
        return 0;
    }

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
