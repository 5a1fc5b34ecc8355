#pragma once

#include <QFutureWatcher>
#include <QObject>
#include <QtConcurrent/QtConcurrentRun>

#include <functional>
#include <utility>

class QThreadPool;

namespace keyhaven::keys {

// The threads that do the keys' slow work (ssh-add, ssh-keygen, the keyring): each job runs on a
// thread of its own at once, so that none waits behind another (a listing behind an addition
// whose passphrase is slow to come, say). As many threads as the jobs that are taken at once: the
// Keys pane's (a listing, an addition, a removal) and the session bus's requests (KeyRequests).
QThreadPool &backgroundPool();
inline constexpr int BackgroundThreads = 12;

// Waits for the jobs under way, for at most `milliseconds`; the application does so on its way
// out. True when no job is left.
bool waitForBackgroundJobs(int milliseconds);
// The application's wait on its way out: a moment for a job under way (a passphrase being
// stored, say), short enough that a quit still ends within a second. Qt's teardown runs it; an
// end that skips the teardown calls it itself.
void waitBrieflyForBackgroundJobs();

// Runs `work` on that thread, then `done` with its result on `context`'s thread, from its event
// loop; `done` is dropped when `context` has gone by then. The window is never held meanwhile.
template <typename Work, typename Done> void runInBackground(QObject *context, Work work, Done done)
{
    using Result = std::invoke_result_t<Work>;
    auto *watcher = new QFutureWatcher<Result>(context);
    QObject::connect(watcher, &QFutureWatcher<Result>::finished, context,
                     [watcher, done = std::move(done)]() mutable {
                         watcher->deleteLater();
                         done(watcher->result());
                     });
    watcher->setFuture(QtConcurrent::run(&backgroundPool(), std::move(work)));
}

} // namespace keyhaven::keys
