// LibsecretWait: the wait for one asynchronous call, and what a termination signal does to it.
// The call is a GTask of our own that ends only when told to (or, if it honours them, on
// cancellation), so that every way a call can answer a cancellation is at hand; the real keyring
// and its prompt are in tst_lockedkeyring.

// GLib before any Qt header.
#include "keychain/LibsecretWait.h"

#include "platform/TerminationSignals.h"
#include "support/TestSupport.h"

#include <QTest>

#include <csignal>

using keyhaven::keychain::LibsecretWait;
using keyhaven::platform::TerminationSignalWatcher;

namespace {

// One call under way, as the wait sees a libsecret call.
struct FakeCall
{
    bool honoursCancel = true; // ends as soon as it is cancelled
    bool begun = false;
    bool gotCancellable = false;
    bool cancelSeen = false;
    bool finished = false; // the wait handed its result on
    bool released = false; // the task is gone, result and all
    GTask *task = nullptr; // while it has not ended

    void start(GCancellable *cancellable, GAsyncReadyCallback done, gpointer data)
    {
        begun = true;
        gotCancellable = cancellable != nullptr;
        task = g_task_new(nullptr, cancellable, done, data);
        g_object_weak_ref(
            G_OBJECT(task),
            [](gpointer self, GObject *) { static_cast<FakeCall *>(self)->released = true; }, this);
        if (cancellable != nullptr)
            g_cancellable_connect(cancellable, G_CALLBACK(&FakeCall::onCancelled), this, nullptr);
    }
    // Ends the call with a result.
    void end()
    {
        g_task_return_boolean(task, TRUE);
        g_clear_object(&task);
    }
    static void onCancelled(GCancellable *, gpointer self)
    {
        auto *call = static_cast<FakeCall *>(self);
        call->cancelSeen = true;
        if (call->honoursCancel && call->task != nullptr) {
            g_task_return_new_error(call->task, G_IO_ERROR, G_IO_ERROR_CANCELLED, "cancelled");
            g_clear_object(&call->task);
        }
    }
};

enum class Signal { None, BeforeTheCall, DuringTheCall };

} // namespace

Q_DECLARE_METATYPE(LibsecretWait::OnSignal)
Q_DECLARE_METATYPE(Signal)

class TestLibsecretWait : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void signalEndsTheWait_data();
    void signalEndsTheWait();
    void interruptedWaitRefusesLaterCalls();

private:
    // Runs one call on a fresh wait; `signal` comes as asked.
    bool runCall(FakeCall &call, LibsecretWait::OnSignal onSignal, Signal signal);

    std::unique_ptr<TerminationSignalWatcher> m_watcher;
};

void TestLibsecretWait::initTestCase()
{
    m_watcher = std::make_unique<TerminationSignalWatcher>([](int) {});
    QVERIFY(m_watcher->isActive());
}

void TestLibsecretWait::cleanup()
{
    // The watcher takes the signal, as the application would before quitting.
    QVERIFY(keyhaven::test::waitUntil([] { return !keyhaven::posix::terminationSignalPending(); }));
}

bool TestLibsecretWait::runCall(FakeCall &call, LibsecretWait::OnSignal onSignal, Signal signal)
{
    LibsecretWait wait;
    if (signal == Signal::BeforeTheCall)
        ::raise(SIGTERM);
    return wait.run(
        [&](GCancellable *cancellable, GAsyncReadyCallback done, gpointer data) {
            call.start(cancellable, done, data);
            if (signal == Signal::DuringTheCall)
                ::raise(SIGTERM);
            else
                call.end();
        },
        [&](GAsyncResult *) { call.finished = true; }, onSignal);
}

void TestLibsecretWait::signalEndsTheWait_data()
{
    QTest::addColumn<LibsecretWait::OnSignal>("onSignal");
    QTest::addColumn<bool>("honoursCancel");
    QTest::addColumn<Signal>("signal");
    QTest::addColumn<bool>("begun");
    QTest::addColumn<bool>("cancelled");
    QTest::addColumn<bool>("finished");
    using O = LibsecretWait::OnSignal;

    QTest::newRow("no signal") << O::Cancel << true << Signal::None << true << false << true;
    QTest::newRow("signal before the call")
        << O::Cancel << true << Signal::BeforeTheCall << false << false << false;
    QTest::newRow("call that ends on its cancellation")
        << O::Cancel << true << Signal::DuringTheCall << true << true << true;
    QTest::newRow("call that goes on after its cancellation")
        << O::Cancel << false << Signal::DuringTheCall << true << true << false;
    QTest::newRow("call left alone")
        << O::Leave << true << Signal::DuringTheCall << true << false << false;
}

void TestLibsecretWait::signalEndsTheWait()
{
    QFETCH(LibsecretWait::OnSignal, onSignal);
    QFETCH(bool, honoursCancel);
    QFETCH(Signal, signal);
    QFETCH(bool, begun);
    QFETCH(bool, cancelled);
    QFETCH(bool, finished);

    FakeCall call;
    call.honoursCancel = honoursCancel;
    QCOMPARE(runCall(call, onSignal, signal), signal == Signal::None);
    QCOMPARE(call.begun, begun);
    if (begun)
        QCOMPARE(call.gotCancellable, onSignal == LibsecretWait::OnSignal::Cancel);
    QCOMPARE(call.cancelSeen, cancelled);
    QCOMPARE(call.finished, finished);

    if (call.task != nullptr) {
        // A call that was left ends later: its result is released at the next wait.
        call.end();
        QVERIFY(
            keyhaven::test::waitUntil([] { return !keyhaven::posix::terminationSignalPending(); }));
        FakeCall next;
        QVERIFY(runCall(next, LibsecretWait::OnSignal::Cancel, Signal::None));
        QVERIFY(next.released);
    }
    QCOMPARE(call.released, begun);
}

void TestLibsecretWait::interruptedWaitRefusesLaterCalls()
{
    LibsecretWait wait;
    FakeCall first;
    QVERIFY(!wait.run(
        [&](GCancellable *cancellable, GAsyncReadyCallback done, gpointer data) {
            first.start(cancellable, done, data);
            ::raise(SIGTERM);
        },
        [&](GAsyncResult *) { first.finished = true; }));
    QVERIFY(wait.interrupted());
    // The signal has been handed on, yet the search that it interrupted does not go on.
    QVERIFY(keyhaven::test::waitUntil([] { return !keyhaven::posix::terminationSignalPending(); }));
    FakeCall second;
    QVERIFY(!wait.run([&](GCancellable *cancellable, GAsyncReadyCallback done,
                          gpointer data) { second.start(cancellable, done, data); },
                      [&](GAsyncResult *) { second.finished = true; }));
    QVERIFY(!second.begun);
}

QTEST_GUILESS_MAIN(TestLibsecretWait)
#include "tst_libsecretwait.moc"
