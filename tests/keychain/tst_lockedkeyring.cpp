// The keychain store on a locked keyring whose unlock prompt stays up, as when the user is asked
// for the keyring's password at log-in and does not answer: a termination signal (the log-out)
// ends the wait for the prompt, without a message.
//
// The session's keyring is locked for good here (the fixture's password is not known), so every
// function of this program works on the locked keyring.

#include "KeychainTestSupport.h"
#include "keychain/KeychainHandler.h"
#include "keychain/KeychainReadAhead.h"
#include "keychain/LibsecretStore.h"
#include "platform/TerminationSignals.h"
#include "support/KeyringPrompt.h"
#include "support/TestSupport.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <unistd.h>

using keyhaven::keychain::KeychainHandler;
using keyhaven::keychain::KeychainReadAhead;
using keyhaven::keychain::KeychainStatus;
using keyhaven::keychain::LibsecretStore;
using keyhaven::keychain::statusNumber;
using keyhaven::platform::TerminationSignalWatcher;
using keyhaven::test::HangingPrompter;
using keyhaven::test::KeychainMessages;
using keyhaven::test::LogCapture;
using namespace Qt::StringLiterals;

namespace {

const QString Account = u"/keys/id_locked"_s;

// A prompt left waiting this long means that the code under test did not stop waiting for it.
constexpr int RefuseAfterMs = 10000;

enum class Lookup { Search, SingleLookup, StoreSearch };
enum class Signal { BeforeTheCall, WhilePromptIsUp };

} // namespace

Q_DECLARE_METATYPE(Lookup)
Q_DECLARE_METATYPE(Signal)

class TestLockedKeyring : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void refusedUnlockIsNotAllowed_data();
    void refusedUnlockIsNotAllowed();
    void readAheadAsksNothingUntilTaken();
    void signalEndsTheWait_data();
    void signalEndsTheWait();
    void searchAfterAnInterruptedOneRunsToItsEnd();

private:
    std::unique_ptr<HangingPrompter> m_prompter;
};

void TestLockedKeyring::initTestCase()
{
    QVERIFY(keyhaven::test::storeItem({{u"service"_s, u"ssh-agent"_s}, {u"account"_s, Account}},
                                      "locked away"));
    QVERIFY(keyhaven::test::lockDefaultCollection());
    m_prompter = std::make_unique<HangingPrompter>();
    QVERIFY(m_prompter->isRegistered());
    m_prompter->setRefuseAfter(RefuseAfterMs);
}

void TestLockedKeyring::cleanup()
{
    // The user dismisses the prompt left up, so that the keyring, which shows one unlock prompt
    // at a time, asks the next test's at once.
    m_prompter->setOnPrompt(nullptr);
    m_prompter->setRefusing(true);
    m_prompter->setRefusing(false);
}

void TestLockedKeyring::refusedUnlockIsNotAllowed_data()
{
    QTest::addColumn<Lookup>("lookup");
    QTest::addColumn<bool>("readAhead"); // a read ahead was begun before the search
    QTest::newRow("search") << Lookup::Search << false;
    QTest::newRow("search after a read ahead") << Lookup::Search << true;
    QTest::newRow("single lookup") << Lookup::SingleLookup << false;
}

void TestLockedKeyring::refusedUnlockIsNotAllowed()
{
    QFETCH(Lookup, lookup);
    QFETCH(bool, readAhead);
    // The user dismisses the keyring's unlock prompt.
    m_prompter->setRefusing(true);
    const int promptsBefore = m_prompter->promptsBegun();
    KeychainReadAhead ahead;
    if (readAhead)
        ahead.begin("ssh-agent");

    KeychainMessages delegate;
    LogCapture log;
    if (lookup == Lookup::Search && readAhead) {
        QVERIFY(!KeychainHandler::create(u"ssh-agent"_s, &delegate, ahead));
    } else if (lookup == Lookup::Search) {
        QVERIFY(!KeychainHandler::create(u"ssh-agent"_s, &delegate));
    } else {
        QCOMPARE(KeychainHandler::passphraseForService(u"ssh-agent"_s, Account), std::nullopt);
        QCOMPARE(log.lines, QStringList{u"Could not get passphrase for key ssh-agent acct %1 "
                                        u"(status -128)"_s.arg(Account)});
    }
    // The unlock was asked for, once: by the search, never by the read ahead.
    QCOMPARE(m_prompter->promptsBegun() - promptsBefore, 1);
    QVERIFY(keyhaven::test::runDeferredCalls());
    QCOMPARE(delegate.messages,
             lookup == Lookup::Search
                 ? QStringList{u"Keyhaven was not allowed to access the keychain."_s}
                 : QStringList());
}

void TestLockedKeyring::readAheadAsksNothingUntilTaken()
{
    const int promptsBefore = m_prompter->promptsBegun();
    {
        KeychainReadAhead readAhead;
        readAhead.begin("ssh-agent");
        // Dropped untaken: by a new read, then by the finish.
        readAhead.begin("ssh-agent");
        readAhead.finish();
    }
    // The read's thread has ended: nothing more can ask.
    QCOMPARE(m_prompter->promptsBegun(), promptsBefore);
}

void TestLockedKeyring::signalEndsTheWait_data()
{
    QTest::addColumn<Lookup>("lookup");
    QTest::addColumn<Signal>("signal");
    QTest::newRow("search, signal while the prompt is up")
        << Lookup::Search << Signal::WhilePromptIsUp;
    QTest::newRow("search, signal before") << Lookup::Search << Signal::BeforeTheCall;
    QTest::newRow("single lookup, signal while the prompt is up")
        << Lookup::SingleLookup << Signal::WhilePromptIsUp;
    QTest::newRow("single lookup, signal before") << Lookup::SingleLookup << Signal::BeforeTheCall;
    QTest::newRow("store's search, signal while the prompt is up")
        << Lookup::StoreSearch << Signal::WhilePromptIsUp;
}

void TestLockedKeyring::signalEndsTheWait()
{
    QFETCH(Lookup, lookup);
    QFETCH(Signal, signal);

    std::atomic<int> signalsHandedOn{0};
    TerminationSignalWatcher watcher([&](int) { ++signalsHandedOn; });
    QVERIFY(watcher.isActive());
    const int promptsBefore = m_prompter->promptsBegun();

    // When the signal was sent, on this clock; -1 until then.
    QElapsedTimer clock;
    clock.start();
    std::atomic<qint64> signalledAt{-1};
    if (signal == Signal::WhilePromptIsUp) {
        // From the prompter's thread, while the main thread waits for the prompt's answer.
        m_prompter->setOnPrompt([&] {
            qint64 none = -1;
            if (signalledAt.compare_exchange_strong(none, clock.elapsed()))
                ::kill(::getpid(), SIGTERM);
        });
    } else {
        signalledAt = clock.elapsed();
        ::raise(SIGTERM);
    }

    // The wait is synchronous: an event due at once still waits for it to end.
    bool eventHandled = false;
    QTimer::singleShot(0, [&] { eventHandled = true; });

    KeychainMessages delegate;
    LogCapture log;
    switch (lookup) {
    case Lookup::Search:
        QVERIFY(!KeychainHandler::create(u"ssh-agent"_s, &delegate));
        break;
    case Lookup::SingleLookup:
        QCOMPARE(KeychainHandler::passphraseForService(u"ssh-agent"_s, Account), std::nullopt);
        QCOMPARE(log.lines, QStringList{u"Could not get passphrase for key ssh-agent acct %1 "
                                        u"(status %2)"_s.arg(Account)
                                            .arg(statusNumber(KeychainStatus::Interrupted))});
        break;
    case Lookup::StoreSearch: {
        LibsecretStore store;
        const auto search = store.search("ssh-agent");
        QCOMPARE(search.status, KeychainStatus::Interrupted);
        QVERIFY(search.items.empty());
        break;
    }
    }
    const qint64 endedAt = clock.elapsed();
    QVERIFY(signalledAt >= 0);
    QVERIFY2(endedAt - signalledAt < 1000,
             qPrintable(u"the call ended %1 ms after the signal"_s.arg(endedAt - signalledAt)));
    QVERIFY(!eventHandled);
    // A signal that came before the call spares the user the prompt altogether.
    QCOMPARE(m_prompter->promptsBegun() - promptsBefore, signal == Signal::BeforeTheCall ? 0 : 1);

    // The quit goes on as usual: the signal is handed on; no message for the user.
    QVERIFY(keyhaven::test::waitUntil([&] { return signalsHandedOn == 1; }));
    QVERIFY(!keyhaven::posix::terminationSignalPending());
    QVERIFY(keyhaven::test::runDeferredCalls());
    QCOMPARE(delegate.messages, QStringList());
}

void TestLockedKeyring::searchAfterAnInterruptedOneRunsToItsEnd()
{
    {
        TerminationSignalWatcher watcher([](int) {});
        m_prompter->setOnPrompt([] { ::kill(::getpid(), SIGTERM); });
        QVERIFY(!KeychainHandler::create(u"ssh-agent"_s, nullptr));
        QVERIFY(
            keyhaven::test::waitUntil([] { return !keyhaven::posix::terminationSignalPending(); }));
    }
    // The keyring is still there (a prompt dismissed under it makes GNOME Keyring 42 abort), and
    // the next search, with no signal, waits for its prompt and takes the answer: the user
    // dismisses the prompt left up, then this one.
    m_prompter->setOnPrompt(nullptr);
    m_prompter->setRefusing(true);
    const int promptsBefore = m_prompter->promptsBegun();
    KeychainMessages delegate;
    QVERIFY(!KeychainHandler::create(u"ssh-agent"_s, &delegate));
    QCOMPARE(m_prompter->promptsBegun() - promptsBefore, 1);
    QVERIFY(keyhaven::test::runDeferredCalls());
    QCOMPARE(delegate.messages, QStringList{u"Keyhaven was not allowed to access the keychain."_s});
}

QTEST_GUILESS_MAIN(TestLockedKeyring)
#include "tst_lockedkeyring.moc"
