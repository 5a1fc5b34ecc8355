#include "Background.h"

#include <QThreadPool>

namespace keyhaven::keys {

QThreadPool &backgroundPool()
{
    // Never released: a job that waits on the keyring's unlock prompt must not hold the process's
    // exit. The application waits, bounded, with waitForBackgroundJobs().
    static auto *pool = [] {
        auto *made = new QThreadPool;
        made->setMaxThreadCount(1);
        return made;
    }();
    return *pool;
}

bool waitForBackgroundJobs(int milliseconds)
{
    return backgroundPool().waitForDone(milliseconds);
}

} // namespace keyhaven::keys
