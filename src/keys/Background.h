#pragma once

#include <QFutureWatcher>
#include <QObject>
#include <QtConcurrent/QtConcurrentRun>

#include <functional>
#include <utility>

class QThreadPool;

namespace keyhaven::keys {

// The thread that does the keys' slow work (ssh-add, ssh-keygen, the keyring): one job at a
// time, in the order they were given.
QThreadPool &backgroundPool();

// Waits for the job under way, for at most `milliseconds`; the application does so on its way
// out. True when no job is left.
bool waitForBackgroundJobs(int milliseconds);
// The application's wait on its way out: a moment for the job under way (a passphrase being
// stored, say). Qt's teardown runs it; an end that skips the teardown calls it itself.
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
