#include "Background.h"

#include <QCoreApplication>
#include <QThreadPool>

#include <utility>

namespace keyhaven::keys {

namespace {

// How long the application's end waits for the jobs under way. A keyring call ends in
// milliseconds; a job that waits for longer (for the user's unlock, a passphrase that does not
// come, an agent that does not answer) is left as the process ends.
constexpr int JobEndLimitMs = 300;

} // namespace

void waitBrieflyForBackgroundJobs()
{
    // Called at will-terminate and again from Qt's teardown, where that still runs: the end waits
    // once.
    static bool waited = false;
    if (std::exchange(waited, true))
        return;
    waitForBackgroundJobs(JobEndLimitMs);
}

QThreadPool &backgroundPool()
{
    // Never released: a job that waits on the keyring's unlock prompt must not hold the process's
    // exit. The application's end waits for it, but only for a moment.
    static auto *pool = [] {
        auto *made = new QThreadPool;
        made->setMaxThreadCount(BackgroundThreads);
        // The threads live as long as the process: libsecret's service object delivers its
        // signals to the context of the thread that made it, which must go on being run.
        made->setExpiryTimeout(-1);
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
