#pragma once

#include <QObject>

#include <deque>
#include <functional>

namespace keyhaven::platform {

// Calls performed "after a delay of 0" on the main thread.
//
// Unlike QTimer::singleShot(0) or a queued connection, a held call never runs inside a nested
// event loop (a modal alert, QDialog::exec()), nor while another deferred call is running, nor
// while the caller is still busy: it runs only once control is back in the top-level event loop.
// Calls run one at a time, in the order in which they were performed. Waiting for a child
// process with QProcess::waitForFinished() dispatches no events, so nothing runs during it.
class DeferredQueue : public QObject
{
    Q_OBJECT

public:
    static DeferredQueue &mainQueue();

    void perform(std::function<void()> call);
    // Drops every held call; the application does this when it terminates.
    void discardAll();
    bool hasPendingCalls() const { return !m_calls.empty(); }

protected:
    bool event(QEvent *event) override;

private:
    DeferredQueue() = default;
    bool mayRunNow() const;
    void requestWake();
    void onAboutToBlock();

    std::deque<std::function<void()>> m_calls;
    bool m_running = false;
    bool m_wakePosted = false;
    bool m_watchingDispatcher = false;
};

// Queues `call` on the main deferred queue.
void performDeferred(std::function<void()> call);

} // namespace keyhaven::platform
