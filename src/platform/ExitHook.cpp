#include "ExitHook.h"

#include "Application.h"
#include "Log.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QThread>

#include <cstdlib>
#include <memory>

namespace keyhaven::platform {
namespace {

QtMessageHandler s_previousHandler = nullptr;
// Long enough for the stop (signal the agent, remove a file, end the guard); bounded because the
// main thread may itself be stuck on the dead connection.
constexpr int MainThreadStopWaitMs = 3000;

void terminateBeforeExit()
{
    // A normal end has terminated already, and the application object is gone by the time
    // main() returns. Only the main thread may run the stop; from any other thread the guard
    // process cleans up after the exit instead.
    Application *application = Application::shared();
    const QCoreApplication *qtApplication = QCoreApplication::instance();
    if (application == nullptr || application->isTerminating() || qtApplication == nullptr ||
        QThread::currentThread() != qtApplication->thread())
        return;
    logWarning(QStringLiteral("Exiting without a quit (has the display gone?): stopping the agent "
                              "first"));
    application->terminate(nullptr);
}

// Qt's Wayland plugin calls _exit(1), which runs no exit hook, right after this warning, and
// usually from its event thread. That thread is held (for a bounded time) until the main thread
// has terminated the application.
void terminateOnWaylandLoss(QtMsgType type, const QMessageLogContext &context,
                            const QString &message)
{
    s_previousHandler(type, context, message);
    if (type != QtWarningMsg || !message.startsWith(QLatin1String("The Wayland connection ")))
        return;
    QCoreApplication *qtApplication = QCoreApplication::instance();
    if (qtApplication == nullptr)
        return;
    if (QThread::currentThread() == qtApplication->thread()) {
        LoggingInsideMessageHandler inside;
        terminateBeforeExit();
        return;
    }
    // Shared: after a timeout the call may still run, just before the process ends.
    auto done = std::make_shared<QSemaphore>();
    QMetaObject::invokeMethod(
        qtApplication,
        [done] {
            terminateBeforeExit();
            done->release();
        },
        Qt::QueuedConnection);
    done->tryAcquire(1, MainThreadStopWaitMs);
}

} // namespace

void terminateApplicationAtExit()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    std::atexit(terminateBeforeExit);
    s_previousHandler = qInstallMessageHandler(terminateOnWaylandLoss);
}

} // namespace keyhaven::platform
