#include "DeferredDelivery.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <QWidget>

namespace keyhaven::platform {
namespace {

const QEvent::Type WakeEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

bool applicationModalWindowIsUp()
{
    if (qobject_cast<QApplication *>(QCoreApplication::instance()) == nullptr)
        return false;
    if (QApplication::activePopupWidget() != nullptr)
        return true;
    const QWidget *modal = QApplication::activeModalWidget();
    return modal != nullptr && modal->windowModality() == Qt::ApplicationModal;
}

} // namespace

DeferredQueue &DeferredQueue::mainQueue()
{
    static DeferredQueue *queue = new DeferredQueue; // lives as long as the process
    return *queue;
}

void DeferredQueue::perform(std::function<void()> call)
{
    m_calls.push_back(std::move(call));
    requestWake();
}

void DeferredQueue::discardAll()
{
    m_calls.clear();
}

bool DeferredQueue::mayRunNow() const
{
    // The top-level loop of the application is level 1; a test that pumps events without a
    // QEventLoop runs at level 0. Anything deeper is a nested loop.
    return !m_running && QThread::currentThread()->loopLevel() <= 1 &&
           !applicationModalWindowIsUp();
}

void DeferredQueue::requestWake()
{
    if (QCoreApplication::instance() == nullptr || m_calls.empty())
        return;
    if (!m_watchingDispatcher) {
        if (auto *dispatcher = QAbstractEventDispatcher::instance(thread())) {
            // A call held back by a nested loop is retried when the loop is about to go idle.
            // Running it from inside aboutToBlock itself would nest an event loop inside the
            // dispatcher's prepare step, so a wake event is posted instead.
            connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this,
                    &DeferredQueue::onAboutToBlock);
            m_watchingDispatcher = true;
        }
    }
    if (!m_wakePosted) {
        m_wakePosted = true;
        QCoreApplication::postEvent(this, new QEvent(WakeEvent));
    }
}

void DeferredQueue::onAboutToBlock()
{
    if (!m_calls.empty() && mayRunNow())
        requestWake();
}

bool DeferredQueue::event(QEvent *event)
{
    if (event->type() != WakeEvent)
        return QObject::event(event);
    m_wakePosted = false;
    if (m_calls.empty() || !mayRunNow())
        return true;
    std::function<void()> call = std::move(m_calls.front());
    m_calls.pop_front();
    m_running = true;
    call();
    m_running = false;
    requestWake(); // the next one, on a later pass of the loop
    return true;
}

void performDeferred(std::function<void()> call)
{
    DeferredQueue::mainQueue().perform(std::move(call));
}

} // namespace keyhaven::platform
