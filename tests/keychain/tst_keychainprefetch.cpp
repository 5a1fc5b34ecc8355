// KeychainPrefetch: the keyring read on a thread of its own ahead of the search, on the session
// fixture's unlocked keyring. (The locked keyring's cases are in tst_lockedkeyring.)

#include "KeychainTestSupport.h"
#include "keychain/KeychainHandler.h"
#include "keychain/KeychainPrefetch.h"
#include "keychain/LibsecretStore.h"
#include "platform/TerminationSignals.h"
#include "support/TestSupport.h"

#include <QDBusConnection>
#include <QProcess>
#include <QTest>

#include <csignal>
#include <cstdio>

using keyhaven::keychain::KeychainHandler;
using keyhaven::keychain::KeychainPrefetch;
using keyhaven::keychain::KeychainStatus;
using keyhaven::keychain::LibsecretStore;
using keyhaven::keychain::SecretStore;
using keyhaven::test::clearItems;
using keyhaven::test::KeychainMessages;
using keyhaven::test::storeItem;
using namespace Qt::StringLiterals;

namespace {

const QString TestService = u"keyhaven-prefetch-test"_s;
const QByteArray Service = TestService.toUtf8();
const QByteArray UnownedName = "org.keyhaven.Test.Unowned";
// Owned by this process, as the instance that reads ahead takes its name while it reads.
const QByteArray OwnName = "org.keyhaven.Test.Self";
// Owned by another process: another instance runs.
const QByteArray OthersName = "org.keyhaven.Test.Other";
// Set in the environment of a copy of this program that holds OthersName until its input ends.
const char HoldNameVariable[] = "KEYHAVEN_TEST_HOLD_NAME";

// What happens between the start of the read ahead and its take.
enum class Between {
    Nothing,
    Search,
    Discard,
    TakeForAnotherService,
    NameOwnedHere,
    NameOwnedElsewhere,
    NotBegun
};

// The copy of this program that holds a name: prints "ready" once the name is its own, and ends
// when its standard input does.
int holdName(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!QDBusConnection::sessionBus().registerService(qEnvironmentVariable(HoldNameVariable)))
        return 1;
    std::puts("ready");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return 0;
}

// The accounts and secrets of a search's items, by account.
QMap<QByteArray, QByteArray> table(const SecretStore::SearchResult &search)
{
    QMap<QByteArray, QByteArray> items;
    for (const SecretStore::Item &item : search.items)
        items.insert(item.account.value_or("<none>"), item.secret.view().toByteArray());
    return items;
}

} // namespace

Q_DECLARE_METATYPE(Between)

class TestKeychainPrefetch : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void readsWhatTheSearchFinds();
    void readGoesToOneTaker_data();
    void readGoesToOneTaker();
    void handlerGetsTheReadItems();
    void signalEndsTheWait();

private:
    QProcess m_holder; // holds OthersName
};

void TestKeychainPrefetch::initTestCase()
{
    QVERIFY(QDBusConnection::sessionBus().registerService(QString::fromLatin1(OwnName)));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(HoldNameVariable), QString::fromLatin1(OthersName));
    m_holder.setProcessEnvironment(environment);
    m_holder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_holder.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(m_holder.waitForStarted());
    QVERIFY(keyhaven::test::waitUntil([this] { return m_holder.canReadLine(); }));
    QCOMPARE(m_holder.readLine(), QByteArray("ready\n"));
}

void TestKeychainPrefetch::cleanupTestCase()
{
    m_holder.closeWriteChannel();
    QVERIFY(m_holder.waitForFinished(10000));
    QCOMPARE(m_holder.exitCode(), 0);
}

void TestKeychainPrefetch::init()
{
    KeychainPrefetch::discard();
    QVERIFY(clearItems({{u"service"_s, TestService}}));
    QVERIFY(storeItem({{u"service"_s, TestService}, {u"account"_s, u"/k/one"_s}}, "first"));
    QVERIFY(storeItem({{u"service"_s, TestService}, {u"account"_s, u"/k/twö"_s}}, "sécond"));
}

void TestKeychainPrefetch::readsWhatTheSearchFinds()
{
    KeychainPrefetch::begin(Service, UnownedName);
    const std::optional<SecretStore::SearchResult> read = KeychainPrefetch::take(Service);
    QVERIFY(read);
    QCOMPARE(read->status, KeychainStatus::Success);
    for (const SecretStore::Item &item : read->items)
        QCOMPARE(item.status, KeychainStatus::Success);

    LibsecretStore store;
    const SecretStore::SearchResult search = store.search(Service);
    QCOMPARE(search.status, KeychainStatus::Success);
    const QMap<QByteArray, QByteArray> expected{{"/k/one", "first"},
                                                {u"/k/twö"_s.toUtf8(), u"sécond"_s.toUtf8()}};
    QCOMPARE(table(search), expected);
    QCOMPARE(table(*read), expected);
}

void TestKeychainPrefetch::readGoesToOneTaker_data()
{
    QTest::addColumn<Between>("between");
    QTest::addColumn<bool>("taken"); // the take gets the read
    QTest::newRow("nothing") << Between::Nothing << true;
    QTest::newRow("a search took it") << Between::Search << false;
    QTest::newRow("dropped") << Between::Discard << false;
    QTest::newRow("a take for another service") << Between::TakeForAnotherService << false;
    QTest::newRow("this instance has taken its name") << Between::NameOwnedHere << true;
    QTest::newRow("another instance runs") << Between::NameOwnedElsewhere << false;
    QTest::newRow("nothing begun") << Between::NotBegun << false;
}

void TestKeychainPrefetch::readGoesToOneTaker()
{
    QFETCH(Between, between);
    QFETCH(bool, taken);
    if (between != Between::NotBegun)
        KeychainPrefetch::begin(Service, between == Between::NameOwnedHere        ? OwnName
                                         : between == Between::NameOwnedElsewhere ? OthersName
                                                                                  : UnownedName);
    switch (between) {
    case Between::Search: {
        LibsecretStore store;
        QCOMPARE(store.search(Service).items.size(), size_t(2));
        break;
    }
    case Between::Discard:
        KeychainPrefetch::discard();
        break;
    case Between::TakeForAnotherService:
        QVERIFY(!KeychainPrefetch::take(Service + "-other"));
        break;
    case Between::Nothing:
    case Between::NameOwnedHere:
    case Between::NameOwnedElsewhere:
    case Between::NotBegun:
        break;
    }
    const std::optional<SecretStore::SearchResult> read = KeychainPrefetch::take(Service);
    QCOMPARE(read.has_value(), taken);
    if (read)
        QCOMPARE(read->items.size(), size_t(2));
    // Once taken (or not), nothing is left for a later take.
    QVERIFY(!KeychainPrefetch::take(Service));
}

void TestKeychainPrefetch::handlerGetsTheReadItems()
{
    KeychainPrefetch::begin(Service, UnownedName);
    KeychainMessages delegate;
    const auto store = KeychainHandler::create(TestService, &delegate);
    QVERIFY(store);
    QCOMPARE(store->accountCount(), 2);
    QCOMPARE(store->passphraseForAccount(u"/k/one"_s), u"first"_s);
    QCOMPARE(store->passphraseForAccount(u"/k/twö"_s), u"sécond"_s);
    QVERIFY(keyhaven::test::runDeferredCalls());
    QCOMPARE(delegate.messages, QStringList());
    QVERIFY(!KeychainPrefetch::take(Service));
}

void TestKeychainPrefetch::signalEndsTheWait()
{
    // A quit asked for before the search: the search gives up on the read without a message, and
    // the quit goes on.
    int handedOn = 0;
    keyhaven::platform::TerminationSignalWatcher watcher([&](int) { ++handedOn; });
    QVERIFY(watcher.isActive());
    KeychainPrefetch::begin(Service, UnownedName);
    ::raise(SIGTERM);
    KeychainMessages delegate;
    QVERIFY(!KeychainHandler::create(TestService, &delegate));
    QVERIFY(keyhaven::test::waitUntil([&] { return handedOn == 1; }));
    QVERIFY(keyhaven::test::runDeferredCalls());
    QCOMPARE(delegate.messages, QStringList());
}

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet(HoldNameVariable))
        return holdName(argc, argv);
    QCoreApplication app(argc, argv);
    TestKeychainPrefetch test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_keychainprefetch.moc"
