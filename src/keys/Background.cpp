#include "Background.h"

#include <QCoreApplication>
#include <QThreadPool>

namespace keyhaven::keys {

namespace {

// How long the application's end waits for a job under way.
constexpr int JobEndLimitMs = 2000;

} // namespace

void waitBrieflyForBackgroundJobs()
{
    waitForBackgroundJobs(JobEndLimitMs);
}

QThreadPool &backgroundPool()
{
    // Never released: a job that waits on the keyring's unlock prompt must not hold the process's
    // exit. The application's end waits for it, but only for a moment.
    static auto *pool = [] {
        auto *made = new QThreadPool;
        made->setMaxThreadCount(1);
        qAddPostRoutine(&waitBrieflyForBackgroundJobs);
        return made;
    }();
    return *pool;
}

bool waitForBackgroundJobs(int milliseconds)
{
    return backgroundPool().waitForDone(milliseconds);
}

} // namespace keyhaven::keys
