/*
 * Tests the platform layer: how NotificationCenter delivers by name and sender, how
 * performDeferred holds queued calls until the running event handler and any modal alert have
 * returned, the termination-signal watcher, and UserDefaults' reads and writes. Two helpers drive
 * the event loop. runAsEventHandler starts work from a timer and then drains the deferred queue,
 * and AlertAnswerer answers each modal box from a polling timer. Each test records events in a
 * string list and compares their order. Quitting on the last closed window is turned off first, so
 * answered boxes never end a loop.
 */
#include "platform/Application.h"
#include "platform/DeferredDelivery.h"
#include "platform/NotificationCenter.h"
#include "platform/TerminationSignals.h"
#include "platform/UserDefaults.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>

using namespace keyhaven::platform;

namespace {

// Runs `work` from inside the event loop, as an event handler of the application would, and
// returns once the loop has had nothing left to do for the deferred queue.
void runAsEventHandler(const std::function<void()> &work)
{
    // A zero-delay single shot runs `work` from the event loop, as a real handler would, rather
    // than from the test's own stack.
    QTimer::singleShot(0, work);
    // The work may still be pending when the queue is empty at the first look.
    QCoreApplication::processEvents();
    // Drains the deferred queue afterwards; a false result fails the calling test.
    QVERIFY(keyhaven::test::runDeferredCalls());
}

// Answers each modal message box that comes up by clicking its first button, and records what
// was up at that moment.
class AlertAnswerer : public QObject
{
public:
    explicit AlertAnswerer(QStringList *log) : m_log(log)
    {
        // The timer polls every 5 ms from construction on, so it is already running when a box's
        // exec starts its nested loop.
        m_timer.setInterval(5);
        connect(&m_timer, &QTimer::timeout, this, &AlertAnswerer::check);
        m_timer.start();
    }
    // Set by a test before the first alert; left empty, the answerer only answers.
    std::function<void()> whileUp; // runs once, while the first alert is up

private:
    void check()
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible())
            return;
        if (whileUp) {
            // Moved out and cleared before the call, so a nested check reached through
            // processEvents cannot run it a second time.
            auto call = std::move(whileUp);
            whileUp = nullptr;
            call();
            // Give the held call every chance to run wrongly while the alert is still up.
            QCoreApplication::processEvents();
        }
        // Logged before the click, so the log shows that the answer came while the box was still
        // up.
        m_log->append(QStringLiteral("answer ") + box->text());
        box->buttons().first()->click();
    }
    QStringList *m_log;
    QTimer m_timer;
};

// exec blocks in a nested event loop until the box is answered; the "show" and "closed" entries
// frame that loop in the log.
int showAlert(QStringList *log, const QString &title)
{
    log->append(QStringLiteral("show ") + title);
    QMessageBox box;
    box.setWindowModality(Qt::ApplicationModal);
    box.setText(title);
    // The box's only button, which AlertAnswerer's first-button click presses.
    box.addButton(QStringLiteral("OK"), QMessageBox::ActionRole);
    const int result = box.exec();
    log->append(QStringLiteral("closed ") + title);
    return result;
}

} // namespace

class TestPlatform : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // As in the application: closing an alert must not end the event loops.
        QApplication::setQuitOnLastWindowClosed(false);
    }
    void notificationsReachObserversInOrder();
    void observerRemovedDuringPostIsSkipped();

    void callQueuedDuringOperationRunsAfterItReturns();
    void callQueuedWhileAlertIsUpRunsAfterItCloses();
    void twoQueuedAlertsComeOneAfterTheOther();

    void terminationSignalPostsWillTerminateOnce();
    void childrenDoNotInheritBlockedSignals();

    void registeredDefaultsAreNotWritten();
    void integerReadsOfGarbageGiveZero_data();
    void integerReadsOfGarbageGiveZero();
};

void TestPlatform::notificationsReachObserversInOrder()
{
    // An observer with no sender gets "N" from any sender; the one registered with &sender gets it
    // only from that sender; the "M" observer never fires. A post from &other gives one call, and
    // a post from &sender gives two, in the order the observers were added.
    NotificationCenter center;
    QStringList calls;
    int sender = 0, other = 0;
    center.addObserver(
        &calls, [&](const Notification &n) { calls << QStringLiteral("any ") + n.name; },
        QStringLiteral("N"));
    center.addObserver(
        &other, [&](const Notification &) { calls << QStringLiteral("from sender"); },
        QStringLiteral("N"), &sender);
    center.addObserver(
        &other, [&](const Notification &) { calls << QStringLiteral("other name"); },
        QStringLiteral("M"));
    center.postNotification(QStringLiteral("N"), &other);
    QCOMPARE(calls, QStringList{QStringLiteral("any N")});
    calls.clear();
    center.postNotification(QStringLiteral("N"), &sender);
    QCOMPARE(calls, (QStringList{QStringLiteral("any N"), QStringLiteral("from sender")}));
}

void TestPlatform::observerRemovedDuringPostIsSkipped()
{
    NotificationCenter center;
    int first = 0, second = 0;
    QStringList calls;
    center.addObserver(
        &first,
        [&](const Notification &) {
            calls << QStringLiteral("first");
            // Removing an observer from inside another observer's callback must also skip it
            // within the same post.
            center.removeObserver(&second);
        },
        QStringLiteral("N"));
    center.addObserver(
        &second, [&](const Notification &) { calls << QStringLiteral("second"); },
        QStringLiteral("N"));
    center.postNotification(QStringLiteral("N"), nullptr);
    QCOMPARE(calls, QStringList{QStringLiteral("first")});
}

void TestPlatform::callQueuedDuringOperationRunsAfterItReturns()
{
    QStringList log;
    runAsEventHandler([&] {
        log << QStringLiteral("start begins");
        performDeferred([&] { log << QStringLiteral("deferred call"); });
        // A child awaited inside the operation dispatches nothing.
        QProcess child;
        child.start(QStringLiteral("/bin/true"), {});
        QVERIFY(child.waitForFinished());
        log << QStringLiteral("start returns");
    });
    QCOMPARE(log, (QStringList{QStringLiteral("start begins"), QStringLiteral("start returns"),
                               QStringLiteral("deferred call")}));
}

void TestPlatform::callQueuedWhileAlertIsUpRunsAfterItCloses()
{
    QStringList log;
    AlertAnswerer answerer(&log);
    // The call is queued while box A is up; it must run only after exec has returned, after
    // "closed A".
    answerer.whileUp = [&] { performDeferred([&] { log << QStringLiteral("deferred call"); }); };
    runAsEventHandler([&] { showAlert(&log, QStringLiteral("A")); });
    QCOMPARE(log, (QStringList{QStringLiteral("show A"), QStringLiteral("answer A"),
                               QStringLiteral("closed A"), QStringLiteral("deferred call")}));
}

void TestPlatform::twoQueuedAlertsComeOneAfterTheOther()
{
    QStringList log;
    AlertAnswerer answerer(&log);
    runAsEventHandler([&] {
        // Both alerts are queued together; the second must not be shown inside the first one's
        // nested loop.
        performDeferred([&] { showAlert(&log, QStringLiteral("first")); });
        performDeferred([&] { showAlert(&log, QStringLiteral("second")); });
    });
    QCOMPARE(log, (QStringList{QStringLiteral("show first"), QStringLiteral("answer first"),
                               QStringLiteral("closed first"), QStringLiteral("show second"),
                               QStringLiteral("answer second"), QStringLiteral("closed second")}));
}

void TestPlatform::terminationSignalPostsWillTerminateOnce()
{
    Application application;
    int willTerminate = 0;
    bool heldCallRan = false;
    // The observer queues a deferred call, as a failure report would, to show that nothing held
    // runs once the application is terminating.
    NotificationCenter::defaultCenter().addObserver(
        this,
        [&](const Notification &) {
            ++willTerminate;
            // As a failure to stop something would report itself.
            performDeferred([&] { heldCallRan = true; });
        },
        ApplicationWillTerminateNotification);
    TerminationSignalWatcher watcher([&](int) { application.terminate(nullptr); });
    QVERIFY(watcher.isActive());

    ::raise(SIGTERM);
    ::raise(SIGHUP);
    QTRY_COMPARE(willTerminate, 1);
    QVERIFY(application.isTerminating());
    // Drains the queue; the call that the observer queued must not run.
    keyhaven::test::runDeferredCalls();
    QCOMPARE(willTerminate, 1);
    QVERIFY(!heldCallRan); // nothing queued runs once the application is going
    // Removed because the observer's lambda captures this test's locals by reference, and the
    // default centre outlives the test.
    NotificationCenter::defaultCenter().removeObserver(this);
}

void TestPlatform::childrenDoNotInheritBlockedSignals()
{
    TerminationSignalWatcher watcher([](int) {});
    QProcess child;
    // grep prints its own SigBlk line from /proc; an all-zero mask shows that whatever the watcher
    // blocks in this process is not passed on to children.
    child.start(QStringLiteral("/bin/grep"),
                {QStringLiteral("^SigBlk"), QStringLiteral("/proc/self/status")});
    QVERIFY(child.waitForFinished());
    QCOMPARE(child.readAllStandardOutput().trimmed(), QByteArray("SigBlk:\t0000000000000000"));
}

// Registered defaults answer reads but are never stored; only B, set explicitly, reaches the file.
// The scope ends `defaults` before QSettings reads the file.
void TestPlatform::registeredDefaultsAreNotWritten()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("defaults.conf"));
    {
        UserDefaults defaults(file);
        defaults.registerDefaults({{QStringLiteral("A"), QStringLiteral("registered")}});
        QCOMPARE(defaults.objectForKey(QStringLiteral("A")).toString(),
                 QStringLiteral("registered"));
        QVERIFY(!defaults.objectForKey(QStringLiteral("B")).isValid());
        defaults.setObject(QStringLiteral("mine"), QStringLiteral("B"));
    }
    QSettings stored(file, QSettings::IniFormat);
    QCOMPARE(stored.allKeys(), QStringList{QStringLiteral("B")});
    QCOMPARE(stored.value(QStringLiteral("B")).toString(), QStringLiteral("mine"));
}

void TestPlatform::integerReadsOfGarbageGiveZero_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<qint64>("value");
    QTest::newRow("number") << QByteArray("N=12") << qint64(12);
    // An empty `line` writes no N key at all. Only a whole integer reads as itself: words, a list
    // or an empty value give 0, while "-3" keeps its sign.
    QTest::newRow("absent") << QByteArray() << qint64(0);
    QTest::newRow("words") << QByteArray("N=twelve") << qint64(0);
    QTest::newRow("list") << QByteArray("N=1, 2") << qint64(0);
    QTest::newRow("negative") << QByteArray("N=-3") << qint64(-3);
    QTest::newRow("empty") << QByteArray("N=") << qint64(0);
}

void TestPlatform::integerReadsOfGarbageGiveZero()
{
    QFETCH(QByteArray, line);
    QFETCH(qint64, value);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("defaults.conf"));
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly));
    // The raw INI text is written by hand, so the value is exactly the row's text, with no quoting
    // from QSettings.
    out.write("[General]\n" + line + "\n");
    out.close();
    UserDefaults defaults(file);
    QCOMPARE(defaults.integerForKey(QStringLiteral("N")), value);
}

QTEST_MAIN(TestPlatform)
#include "tst_platform.moc"
