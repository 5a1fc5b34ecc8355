#include "TestSupport.h"

#include "platform/DeferredDelivery.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTest>
#include <QTimer>

#include <functional>

namespace keyhaven::test {

bool runDeferredCalls(int timeoutMs)
{
    auto &queue = platform::DeferredQueue::mainQueue();
    QElapsedTimer elapsed;
    elapsed.start();
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (!queue.hasPendingCalls() || elapsed.hasExpired(timeoutMs))
            loop.quit();
    });
    check.start(0);
    loop.exec();
    return !queue.hasPendingCalls();
}

bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition()) {
        if (elapsed.hasExpired(timeoutMs))
            return false;
        QTest::qWait(20);
    }
    return true;
}

bool processIsAlive(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    // pid (comm) state ...: the state follows the last ')'.
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0 || close + 2 >= line.size())
        return false;
    const char state = line.at(close + 2);
    return state != 'Z' && state != 'X';
}

int ScriptedAlertPresenter::runModalAlert(const platform::AlertText &alert)
{
    shown.append(alert);
    if (whileShown)
        whileShown(alert);
    if (m_answers.empty())
        return platform::AlertNoAnswer;
    const int answer = m_answers.front();
    m_answers.pop_front();
    return answer;
}

} // namespace keyhaven::test
