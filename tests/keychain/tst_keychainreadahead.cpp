// KeychainReadAhead: the keyring search begun on a thread of its own ahead of the time it is
// taken, on the session fixture's unlocked keyring. (The locked keyring's cases are in
// tst_lockedkeyring.)

#include "KeychainTestSupport.h"
#include "keychain/KeychainHandler.h"
#include "keychain/KeychainReadAhead.h"
#include "keychain/LibsecretStore.h"
#include "platform/TerminationSignals.h"
#include "support/TestSupport.h"

#include <QTest>

#include <csignal>

using keyhaven::keychain::KeychainHandler;
using keyhaven::keychain::KeychainReadAhead;
using keyhaven::keychain::KeychainStatus;
using keyhaven::keychain::LibsecretStore;
using keyhaven::keychain::SecretStore;
using keyhaven::test::clearItems;
using keyhaven::test::KeychainMessages;
using keyhaven::test::storeItem;
using namespace Qt::StringLiterals;

namespace {

const QString TestService = u"keyhaven-readahead-test"_s;
const QByteArray Service = TestService.toUtf8();

// What happens between the start of the read and the search.
enum class Between { Nothing, ItemAdded, BegunForAnotherService, Finished, NotBegun };

// The accounts and secrets of a search's items, by account.
QMap<QByteArray, QByteArray> table(const SecretStore::SearchResult &search)
{
    QMap<QByteArray, QByteArray> items;
    for (const SecretStore::Item &item : search.items)
        items.insert(item.account.value_or("<none>"), item.secret.view().toByteArray());
    return items;
}

const QMap<QByteArray, QByteArray> &storedItems()
{
    static const QMap<QByteArray, QByteArray> items{{"/k/one", "first"},
                                                    {u"/k/twö"_s.toUtf8(), u"sécond"_s.toUtf8()}};
    return items;
}

} // namespace

Q_DECLARE_METATYPE(Between)

class TestKeychainReadAhead : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();

    void searchTakesTheRead_data();
    void searchTakesTheRead();
    void handlerGetsTheReadItems();
    void signalEndsTheWait();
};

void TestKeychainReadAhead::init()
{
    QVERIFY(clearItems({{u"service"_s, TestService}}));
    QVERIFY(storeItem({{u"service"_s, TestService}, {u"account"_s, u"/k/one"_s}}, "first"));
    QVERIFY(storeItem({{u"service"_s, TestService}, {u"account"_s, u"/k/twö"_s}}, "sécond"));
}

void TestKeychainReadAhead::searchTakesTheRead_data()
{
    QTest::addColumn<Between>("between");
    QTest::newRow("nothing") << Between::Nothing;
    // The secrets are read when the search takes the read: a passphrase added after the begin
    // may be missed (its item was not found yet), but never read stale or half.
    QTest::newRow("an item added") << Between::ItemAdded;
    QTest::newRow("begun again for another service") << Between::BegunForAnotherService;
    QTest::newRow("finished untaken") << Between::Finished;
    QTest::newRow("nothing begun") << Between::NotBegun;
}

void TestKeychainReadAhead::searchTakesTheRead()
{
    QFETCH(Between, between);
    KeychainReadAhead readAhead;
    if (between != Between::NotBegun)
        readAhead.begin(Service);
    switch (between) {
    case Between::ItemAdded:
        QVERIFY(storeItem({{u"service"_s, TestService}, {u"account"_s, u"/k/three"_s}}, "third"));
        break;
    case Between::BegunForAnotherService:
        readAhead.begin(Service + "-other");
        break;
    case Between::Finished:
        readAhead.finish();
        break;
    case Between::Nothing:
    case Between::NotBegun:
        break;
    }
    const SecretStore::SearchResult read = readAhead.search(Service);
    QCOMPARE(read.status, KeychainStatus::Success);
    for (const SecretStore::Item &item : read.items)
        QCOMPARE(item.status, KeychainStatus::Success);
    QMap<QByteArray, QByteArray> found = table(read);
    if (between == Between::ItemAdded)
        QCOMPARE(found.take("/k/three"), found.contains("/k/three") ? "third" : QByteArray());
    QCOMPARE(found, storedItems());

    // What the search on this thread finds is the same; a second search reads anew.
    QCOMPARE(table(LibsecretStore().search(Service)).size(),
             storedItems().size() + (between == Between::ItemAdded ? 1 : 0));
    QCOMPARE(table(readAhead.search(Service)).size(),
             storedItems().size() + (between == Between::ItemAdded ? 1 : 0));
}

void TestKeychainReadAhead::handlerGetsTheReadItems()
{
    KeychainReadAhead readAhead;
    readAhead.begin(Service);
    KeychainMessages delegate;
    const auto store = KeychainHandler::create(TestService, &delegate, readAhead);
    QVERIFY(store);
    QCOMPARE(store->accountCount(), 2);
    QCOMPARE(store->passphraseForAccount(u"/k/one"_s), u"first"_s);
    QCOMPARE(store->passphraseForAccount(u"/k/twö"_s), u"sécond"_s);
    QVERIFY(keyhaven::test::runDeferredCalls());
    QCOMPARE(delegate.messages, QStringList());
}

void TestKeychainReadAhead::signalEndsTheWait()
{
    // A quit asked for before the search: the search gives up on the read without a message, and
    // the quit goes on.
    int handedOn = 0;
    keyhaven::platform::TerminationSignalWatcher watcher([&](int) { ++handedOn; });
    QVERIFY(watcher.isActive());
    KeychainReadAhead readAhead;
    readAhead.begin(Service);
    ::raise(SIGTERM);
    KeychainMessages delegate;
    QVERIFY(!KeychainHandler::create(TestService, &delegate, readAhead));
    QVERIFY(keyhaven::test::waitUntil([&] { return handedOn == 1; }));
    QVERIFY(keyhaven::test::runDeferredCalls());
    QCOMPARE(delegate.messages, QStringList());
}

QTEST_GUILESS_MAIN(TestKeychainReadAhead)
#include "tst_keychainreadahead.moc"
