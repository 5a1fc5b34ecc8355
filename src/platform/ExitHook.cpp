#include "ExitHook.h"

#include "Application.h"
#include "Log.h"

#include <QCoreApplication>
#include <QThread>

#include <cstdlib>

namespace keyhaven::platform {
namespace {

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
    logLine(QStringLiteral("Exiting without a quit (has the display gone?): stopping the agent "
                           "first"));
    application->terminate(nullptr);
}

} // namespace

void terminateApplicationAtExit()
{
    static bool registered = false;
    if (!registered)
        registered = std::atexit(terminateBeforeExit) == 0;
}

} // namespace keyhaven::platform
