// KeychainHandler: the real keyring of the session fixture (items stored with secret-tool, as a
// user stores them), and a fake of the libsecret layer for the statuses that a real keyring cannot
// give on demand.

#include "FakeSecretStore.h"
#include "KeychainTestSupport.h"
#include "keychain/KeychainHandler.h"
#include "keychain/KeychainStatus.h"
#include "platform/DeferredDelivery.h"
#include "support/TestSupport.h"

#include <QSet>
#include <QTest>

using keyhaven::keychain::KeychainHandler;
using keyhaven::keychain::KeychainStatus;
using keyhaven::test::clearItems;
using keyhaven::test::DeafDelegate;
using keyhaven::test::FakeSecretStore;
using keyhaven::test::KeychainMessages;
using keyhaven::test::LogCapture;
using keyhaven::test::storeItem;
using namespace Qt::StringLiterals;

namespace {

using Attributes = QList<std::pair<QString, QString>>;

// Service name that init clears and that the keyring tests store under. readsEveryItemOfTheService
// also stores under a name that only begins with it, and expects that item not to be read.
const QString TestService = QStringLiteral("keyhaven-test");

// Builds the two attributes the search is by. Tests append more pairs with operator+ (a schema, a
// copy number) when the keyring must keep two items apart or must hold an item of another schema.
Attributes item(const QString &service, const QString &account)
{
    return {{QStringLiteral("service"), service}, {QStringLiteral("account"), account}};
}

// Every account of a store with its passphrase, walked as the controller walks it.
QMap<QString, QString> contents(const KeychainHandler &store)
{
    QMap<QString, QString> table;
    auto accounts = store.accountEnumerator();
    while (const auto account = accounts.nextObject())
        table.insert(*account, store.passphraseForAccount(*account).value_or(u"<none>"_s));
    return table;
}

// Five readable items with accounts /keys/id_1 to /keys/id_5 and secrets "pass 1" to "pass 5".
// Tests make one of them fail by setting its status, with the list indexed from zero.
QList<FakeSecretStore::FakeItem> fiveItems()
{
    QList<FakeSecretStore::FakeItem> items;
    // Counts from 1 so that an item's number matches the failingItem column of
    // statusEndsTheSearch, which also counts from 1.
    for (int i = 1; i <= 5; ++i)
        items.append(
            {QStringLiteral("/keys/id_%1").arg(i).toUtf8(), "pass " + QByteArray::number(i)});
    return items;
}

} // namespace

// Registers the status enum so that it can be a QTest data column and be read back with QFETCH.
Q_DECLARE_METATYPE(KeychainStatus)

class TestKeychainHandler : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs before every test function, so each starts with no item under TestService in the
    // session keyring.
    void init();
    // Runs after every test function and drains the deferred queue, so a message queued by one
    // test cannot reach a later test's delegate.
    void cleanup();

    // The session's keyring.
    void emptyServiceGivesEmptyStore();
    void readsEveryItemOfTheService();
    void readsItemsOfAnySchema();
    void keepsNonAsciiAndEmptyPassphrases();
    // Each _data slot fills rows for the test slot of the same name, and QTest runs that test once
    // per row.
    void skipsUnusableItemSilently_data();
    void skipsUnusableItemSilently();
    void sameAccountTwiceGivesOneEntry();
    void readsServiceWithNonAsciiName();
    void classLookupFindsPassphrase();
    void classLookupOfMissingItemLogsStatus();

    // The fake libsecret layer.
    void statusEndsTheSearch_data();
    void statusEndsTheSearch();
    void noItemsGiveAnEmptyStore();
    void refusedThirdOfFiveItemsLeavesNoStore_data();
    void refusedThirdOfFiveItemsLeavesNoStore();
    void undecodableItemsAreSkipped_data();
    void undecodableItemsAreSkipped();
    void laterItemOfSameAccountWins();
    void namesArePassedAsUtf8();
    void failureWithoutReceiverGivesNoStoreAndNoMessage();
    void messageComesAfterConstruction();
    void classLookupStatuses_data();
    void classLookupStatuses();
    void messageForStatus_data();
    void messageForStatus();
    void stringFromBytes_data();
    void stringFromBytes();
};

void TestKeychainHandler::init()
{
    // Clears only by the service attribute. Tests that use another service name clear that name
    // themselves before they return.
    QVERIFY(clearItems({{QStringLiteral("service"), TestService}}));
}

void TestKeychainHandler::cleanup()
{
    QVERIFY(keyhaven::test::runDeferredCalls());
}

// --- The session's keyring -------------------------------------------------------------------

void TestKeychainHandler::emptyServiceGivesEmptyStore()
{
    KeychainMessages delegate;
    // The real keyring is used when no store is passed, and an empty service must still give a
    // store, not null.
    const auto store = KeychainHandler::create(TestService, &delegate);
    QVERIFY(store);
    QCOMPARE(store->accountCount(), 0);
    QVERIFY(!store->accountEnumerator().nextObject());
    // Messages reach the delegate through the deferred queue, so the empty message list is only
    // checked after the queue runs; a check before it would pass even if an error were queued.
    QVERIFY(keyhaven::test::runDeferredCalls());
    QCOMPARE(delegate.messages, QStringList());
}

void TestKeychainHandler::readsEveryItemOfTheService()
{
    QVERIFY(storeItem(item(TestService, u"/home/u/.ssh/id_ed25519"_s), "first"));
    QVERIFY(storeItem(item(TestService, u"/home/u/.ssh/id_rsa"_s), "second"));
    QVERIFY(storeItem(item(TestService, u"/home/u/.ssh/work key"_s), "third one"));
    // Same kind of account, but under a service that merely starts with TestService. The count of
    // 3 and the failed lookup below show that the search matches the whole name.
    QVERIFY(storeItem(item(TestService + u"-other"_s, u"/home/u/.ssh/other"_s), "not ours"));

    KeychainMessages delegate;
    const auto store = KeychainHandler::create(TestService, &delegate);
    QVERIFY(store);
    QCOMPARE(store->accountCount(), 3);
    const QMap<QString, QString> expected{{u"/home/u/.ssh/id_ed25519"_s, u"first"_s},
                                          {u"/home/u/.ssh/id_rsa"_s, u"second"_s},
                                          {u"/home/u/.ssh/work key"_s, u"third one"_s}};
    // contents walks the enumerator and then looks up each account, so this checks enumeration and
    // lookup together.
    QCOMPARE(contents(*store), expected);
    QVERIFY(!store->passphraseForAccount(u"/home/u/.ssh/other"_s));
    QVERIFY(keyhaven::test::runDeferredCalls());
    QCOMPARE(delegate.messages, QStringList());
    QVERIFY(clearItems({{QStringLiteral("service"), TestService + u"-other"_s}}));
}

void TestKeychainHandler::readsItemsOfAnySchema()
{
    // secret-tool stores no schema name; other programs store theirs. Both match.
    QVERIFY(storeItem(item(TestService, u"/k/plain"_s), "plain"));
    QVERIFY(storeItem(item(TestService, u"/k/schema"_s) +
                          Attributes{{u"xdg:schema"_s, u"org.example.SshKey"_s}},
                      "with schema"));
    // No delegate at all: the store must still be built when nobody receives errors.
    const auto store = KeychainHandler::create(TestService, nullptr);
    QVERIFY(store);
    const QMap<QString, QString> expected{{u"/k/plain"_s, u"plain"_s},
                                          {u"/k/schema"_s, u"with schema"_s}};
    QCOMPARE(contents(*store), expected);
}

void TestKeychainHandler::keepsNonAsciiAndEmptyPassphrases()
{
    // The passphrase is stored as UTF-8 bytes and must come back as the same text, non-ASCII
    // account name included.
    QVERIFY(storeItem(item(TestService, u"/k/ünïcödé ké€"_s), u"pässwörd €"_s.toUtf8()));
    QVERIFY(storeItem(item(TestService, u"/k/empty"_s), QByteArray()));
    const auto store = KeychainHandler::create(TestService, nullptr);
    QVERIFY(store);
    QCOMPARE(store->passphraseForAccount(u"/k/ünïcödé ké€"_s), u"pässwörd €"_s);
    const auto empty = store->passphraseForAccount(u"/k/empty"_s);
    // has_value is checked first, so a missing entry fails here instead of reaching the
    // dereference below; an empty secret must give an empty string, not no value.
    QVERIFY(empty.has_value());
    QCOMPARE(*empty, QString());
}

void TestKeychainHandler::skipsUnusableItemSilently_data()
{
    QTest::addColumn<Attributes>("attributes");
    QTest::addColumn<QByteArray>("secret");
    // A lone byte 0xe4 is not valid UTF-8, so this item has no passphrase that can be decoded.
    QTest::newRow("passphrase not UTF-8")
        << item(TestService, u"/k/latin1"_s) << QByteArray("p\xe4ss");
    // This row has only the service attribute, so the item has no account to be listed under.
    QTest::newRow("no account") << Attributes{{QStringLiteral("service"), TestService}}
                                << QByteArray("no account");
}

void TestKeychainHandler::skipsUnusableItemSilently()
{
    QFETCH(Attributes, attributes);
    QFETCH(QByteArray, secret);
    // (Stored first: an item without an account stored later would replace the other one.)
    QVERIFY(storeItem(attributes, secret));
    QVERIFY(storeItem(item(TestService, u"/k/good"_s), "good"));
    KeychainMessages delegate;
    // The bad item must be dropped while the good one is kept, and no message may be queued for
    // it.
    const auto store = KeychainHandler::create(TestService, &delegate);
    QVERIFY(store);
    const QMap<QString, QString> expected{{u"/k/good"_s, u"good"_s}};
    QCOMPARE(contents(*store), expected);
    QVERIFY(keyhaven::test::runDeferredCalls());
    QCOMPARE(delegate.messages, QStringList());
}

void TestKeychainHandler::sameAccountTwiceGivesOneEntry()
{
    // Two items for one key (told apart by a third attribute, else the second would replace the
    // first): one entry, with the passphrase of one of them.
    QVERIFY(storeItem(item(TestService, u"/k/twice"_s) + Attributes{{u"copy"_s, u"1"_s}}, "one"));
    QVERIFY(storeItem(item(TestService, u"/k/twice"_s) + Attributes{{u"copy"_s, u"2"_s}}, "two"));
    const auto store = KeychainHandler::create(TestService, nullptr);
    QVERIFY(store);
    QCOMPARE(store->accountCount(), 1);
    const QString passphrase = store->passphraseForAccount(u"/k/twice"_s).value_or(QString());
    // Which of the two passphrases wins depends on the order in which the keyring returns the
    // items, so either is accepted. QVERIFY2 prints the value it got on failure.
    QVERIFY2(passphrase == u"one"_s || passphrase == u"two"_s, qPrintable(passphrase));
}

void TestKeychainHandler::readsServiceWithNonAsciiName()
{
    // A non-ASCII service name; namesArePassedAsUtf8 checks the exact bytes that reach the
    // libsecret layer.
    const QString service = TestService + u"-sérvîce"_s;
    QVERIFY(storeItem(item(service, u"/k/a"_s), "a"));
    const auto store = KeychainHandler::create(service, nullptr);
    QVERIFY(store);
    QCOMPARE(store->passphraseForAccount(u"/k/a"_s), u"a"_s);
    // Items under this name are not covered by init's clearing, so they are removed here.
    QVERIFY(clearItems({{QStringLiteral("service"), service}}));
}

void TestKeychainHandler::classLookupFindsPassphrase()
{
    QVERIFY(storeItem(item(TestService, u"/k/é one"_s), u"fïrst"_s.toUtf8()));
    QVERIFY(storeItem(item(TestService, u"/k/two"_s), "second"));
    // A successful lookup through the class method must write no log line.
    LogCapture log;
    QCOMPARE(KeychainHandler::passphraseForService(TestService, u"/k/é one"_s), u"fïrst"_s);
    QCOMPARE(KeychainHandler::passphraseForService(TestService, u"/k/two"_s), u"second"_s);
    QCOMPARE(log.lines, QStringList());
}

void TestKeychainHandler::classLookupOfMissingItemLogsStatus()
{
    QVERIFY(storeItem(item(TestService, u"/k/two"_s), "second"));
    LogCapture log;
    QVERIFY(!KeychainHandler::passphraseForService(TestService, u"/k/none"_s));
    // The line names the service, the account and the numeric status, and carries no secret.
    QCOMPARE(log.lines, QStringList{u"Could not get passphrase for key keyhaven-test acct /k/none "
                                    u"(status -25300)"_s});
}

// --- The fake libsecret layer ----------------------------------------------------------------

void TestKeychainHandler::statusEndsTheSearch_data()
{
    // The statuses that the libsecret layer gives: for the search as a whole, or for one item.
    QTest::addColumn<KeychainStatus>("searchStatus");
    QTest::addColumn<int>("failingItem"); // from 1; 0: every item is read
    QTest::addColumn<KeychainStatus>("itemStatus");
    // Empty: no message; then a store of the five items exactly when nothing failed.
    QTest::addColumn<QString>("message");
    using S = KeychainStatus;

    const QString cannotSearch = u"Unable to search keychain(s) for ssh-agent keys."_s;
    const QString notAllowed = u"Keyhaven was not allowed to access the keychain."_s;
    const QString noPassphrase = u"The passphrase is missing from the keychain."_s;

    // The only row expected to give a store of all five items with no message.
    QTest::newRow("no failure") << S::Success << 0 << S::Success << QString();
    QTest::newRow("search: no secret service")
        << S::NotAvailable << 0 << S::Success << cannotSearch;
    QTest::newRow("search: access denied") << S::AuthFailed << 0 << S::Success << cannotSearch;
    QTest::newRow("search: name with NUL") << S::Param << 0 << S::Success << cannotSearch;
    QTest::newRow("search: internal") << S::InternalComponent << 0 << S::Success << cannotSearch;
    // Failures at item 1 and item 5 show that the first and the last position are handled alike.
    QTest::newRow("item 1: unlock refused") << S::Success << 1 << S::UserCanceled << notAllowed;
    QTest::newRow("item 5: unlock refused") << S::Success << 5 << S::UserCanceled << notAllowed;
    QTest::newRow("item 2: access denied") << S::Success << 2 << S::AuthFailed << notAllowed;
    QTest::newRow("item 4: no secret") << S::Success << 4 << S::DataNotAvailable << noPassphrase;
    QTest::newRow("item 3: service gone")
        << S::Success << 3 << S::NotAvailable << u"Unable to access keychain data (-25291)."_s;
    QTest::newRow("item 2: internal")
        << S::Success << 2 << S::InternalComponent << u"Unable to access keychain data (-2070)."_s;
    QTest::newRow("item 1: item gone")
        << S::Success << 1 << S::InvalidItemRef << u"Unable to access keychain data (-25304)."_s;
    // A termination signal ended the wait: Keyhaven is quitting, nothing to tell.
    QTest::newRow("search: interrupted") << S::Interrupted << 0 << S::Success << QString();
    QTest::newRow("item 3: interrupted") << S::Success << 3 << S::Interrupted << QString();
}

void TestKeychainHandler::statusEndsTheSearch()
{
    QFETCH(KeychainStatus, searchStatus);
    QFETCH(int, failingItem);
    QFETCH(KeychainStatus, itemStatus);
    QFETCH(QString, message);

    FakeSecretStore secrets;
    secrets.items = fiveItems();
    secrets.searchStatus = searchStatus;
    // failingItem counts from 1, hence the minus one; 0 leaves all five items readable.
    if (failingItem > 0)
        secrets.items[failingItem - 1].status = itemStatus;
    KeychainMessages delegate;
    // A store is expected only when neither the search nor any item failed. Every other row
    // expects null, the Interrupted rows too, even though those give no message.
    const bool normalEnd = searchStatus == KeychainStatus::Success && failingItem == 0;
    // The third argument makes create use the given FakeSecretStore.
    const auto store = KeychainHandler::create(u"ssh-agent"_s, &delegate, secrets);

    // One search, nothing asked after it.
    QCOMPARE(secrets.calls, QStringList{u"search ssh-agent"_s});
    QVERIFY(keyhaven::test::runDeferredCalls());
    if (normalEnd) {
        QVERIFY(store);
        QCOMPARE(delegate.messages, QStringList());
        QCOMPARE(store->accountCount(), 5);
    } else {
        QVERIFY(!store);
        QCOMPARE(delegate.messages, message.isEmpty() ? QStringList() : QStringList{message});
    }
}

void TestKeychainHandler::noItemsGiveAnEmptyStore()
{
    // A default FakeSecretStore has no items and Success for both statuses, so the search succeeds
    // with an empty list.
    FakeSecretStore secrets;
    KeychainMessages delegate;
    const auto store = KeychainHandler::create(u"ssh-agent"_s, &delegate, secrets);
    QVERIFY(store);
    QCOMPARE(store->accountCount(), 0);
    QVERIFY(keyhaven::test::runDeferredCalls());
    QCOMPARE(delegate.messages, QStringList());
}

void TestKeychainHandler::refusedThirdOfFiveItemsLeavesNoStore_data()
{
    QTest::addColumn<KeychainStatus>("status");
    QTest::newRow("unlock refused") << KeychainStatus::UserCanceled;
    QTest::newRow("access denied") << KeychainStatus::AuthFailed;
}

void TestKeychainHandler::refusedThirdOfFiveItemsLeavesNoStore()
{
    QFETCH(KeychainStatus, status);
    FakeSecretStore secrets;
    secrets.items = fiveItems();
    // Index 2 is the third item. The two readable items before it show that a refusal after good
    // items still leaves no store.
    secrets.items[2].status = status;
    KeychainMessages delegate;
    QVERIFY(!KeychainHandler::create(u"ssh-agent"_s, &delegate, secrets));

    // Nothing was delivered during construction; then exactly one message.
    QCOMPARE(delegate.messages, QStringList());
    QVERIFY(keyhaven::test::runDeferredCalls());
    // Exactly one message, and only once the queue has run.
    QCOMPARE(delegate.messages, QStringList{u"Keyhaven was not allowed to access the keychain."_s});
}

void TestKeychainHandler::undecodableItemsAreSkipped_data()
{
    QTest::addColumn<QByteArray>("account");
    QTest::addColumn<bool>("hasAccount");
    QTest::addColumn<QByteArray>("secret");
    // Each row puts a byte sequence that fails to decode into either the account or the
    // passphrase.
    QTest::newRow("latin-1 passphrase") << QByteArray("/k/x") << true << QByteArray("p\xe4ss");
    QTest::newRow("latin-1 account") << QByteArray("/k/\xe9") << true << QByteArray("pass");
    QTest::newRow("overlong slash") << QByteArray("/k/x") << true << QByteArray("a\xc0\xaf");
    QTest::newRow("encoded surrogate") << QByteArray("/k/x") << true << QByteArray("\xed\xa0\x80");
    QTest::newRow("cut sequence") << QByteArray("/k/x") << true << QByteArray("ab\xe2\x82");
    // hasAccount false makes the fake item's account std::nullopt, so the search hands that item
    // out with no account.
    QTest::newRow("no account attribute") << QByteArray() << false << QByteArray("pass");
}

void TestKeychainHandler::undecodableItemsAreSkipped()
{
    QFETCH(QByteArray, account);
    QFETCH(bool, hasAccount);
    QFETCH(QByteArray, secret);
    FakeSecretStore secrets;
    // The bad item sits between two good ones. The expected map shows both that it is dropped and
    // that reading carries on after it.
    secrets.items = {{"/k/before", "before"},
                     {hasAccount ? std::optional(account) : std::nullopt, secret},
                     {"/k/after", "after"}};
    KeychainMessages delegate;
    const auto store = KeychainHandler::create(u"ssh-agent"_s, &delegate, secrets);
    QVERIFY(store);
    const QMap<QString, QString> expected{{u"/k/before"_s, u"before"_s},
                                          {u"/k/after"_s, u"after"_s}};
    QCOMPARE(contents(*store), expected);
    QVERIFY(keyhaven::test::runDeferredCalls());
    QCOMPARE(delegate.messages, QStringList());
}

void TestKeychainHandler::laterItemOfSameAccountWins()
{
    FakeSecretStore secrets;
    // /k/a appears twice with "last" after "first". A count of 2 and the passphrase "last" show
    // that the later item replaces the earlier one.
    secrets.items = {{"/k/a", "first"}, {"/k/b", "b"}, {"/k/a", "last"}};
    const auto store = KeychainHandler::create(u"ssh-agent"_s, nullptr, secrets);
    QVERIFY(store);
    QCOMPARE(store->accountCount(), 2);
    QCOMPARE(store->passphraseForAccount(u"/k/a"_s), u"last"_s);
    QVERIFY(!store->passphraseForAccount(u"/k/c"_s));
}

void TestKeychainHandler::namesArePassedAsUtf8()
{
    FakeSecretStore secrets;
    const QString service = u"ssh-agënt €"_s;
    QVERIFY(KeychainHandler::create(service, nullptr, secrets));
    // The fake keeps the raw bytes handed to search; the expected bytes are the UTF-8 encoding of
    // the service name.
    QCOMPARE(secrets.lastService, QByteArray("ssh-ag\xc3\xabnt \xe2\x82\xac"));

    const QString account = u"/home/ü/.ssh/id"_s;
    LogCapture log;
    // The fake has no items, so findGenericPassword returns ItemNotFound and the handler gives no
    // value.
    QVERIFY(!KeychainHandler::passphraseForService(service, account, secrets));
    QCOMPARE(secrets.lastService, QByteArray("ssh-ag\xc3\xabnt \xe2\x82\xac"));
    QCOMPARE(secrets.lastAccount, QByteArray("/home/\xc3\xbc/.ssh/id"));
    // The log shows the names as text again, decoded from the bytes it was handed.
    QCOMPARE(log.lines,
             QStringList{u"Could not get passphrase for key ssh-agënt € acct /home/ü/.ssh/id "
                         u"(status -25300)"_s});
}

void TestKeychainHandler::failureWithoutReceiverGivesNoStoreAndNoMessage()
{
    // false passes no delegate, true passes a DeafDelegate, and in both cases a refused item must
    // give no store.
    for (const bool deaf : {false, true}) {
        FakeSecretStore secrets;
        secrets.items = fiveItems();
        secrets.items[2].status = KeychainStatus::UserCanceled;
        DeafDelegate deafDelegate;
        QVERIFY(!KeychainHandler::create(u"ssh-agent"_s, deaf ? &deafDelegate : nullptr, secrets));
        // Checked right after create, without running the queue: when there is no receiver, no
        // delivery is scheduled.
        QVERIFY(!keyhaven::platform::DeferredQueue::mainQueue().hasPendingCalls());
    }
}

void TestKeychainHandler::messageComesAfterConstruction()
{
    FakeSecretStore secrets;
    secrets.searchStatus = KeychainStatus::NotAvailable;
    auto delegate = std::make_unique<KeychainMessages>();
    QVERIFY(!KeychainHandler::create(u"ssh-agent"_s, delegate.get(), secrets));
    // Nothing has arrived yet, because the message is queued during create and only delivered once
    // runDeferredCalls drains the queue.
    QCOMPARE(delegate->messages, QStringList());
    QVERIFY(keyhaven::test::runDeferredCalls());
    QCOMPARE(delegate->messages,
             QStringList{u"Unable to search keychain(s) for ssh-agent keys."_s});
}

void TestKeychainHandler::classLookupStatuses_data()
{
    QTest::addColumn<KeychainStatus>("status");
    QTest::addColumn<QByteArray>("secret");
    QTest::addColumn<QString>("result");  // "<none>" for none
    QTest::addColumn<QString>("logLine"); // empty: no line

    const QString none = u"<none>"_s;
    QTest::newRow("found") << KeychainStatus::Success << QByteArray("s\xc3\xa9same") << u"sésame"_s
                           << QString();
    QTest::newRow("found, empty") << KeychainStatus::Success << QByteArray() << QString()
                                  << QString();
    // A secret that is found but is not UTF-8 gives no value, and still no log line.
    QTest::newRow("found, not UTF-8")
        << KeychainStatus::Success << QByteArray("s\xe9same") << none << QString();
    // In these rows findStatus fails the lookup before any item is matched, so the stored secret
    // "x" is never handed out.
    QTest::newRow("cancelled")
        << KeychainStatus::UserCanceled << QByteArray("x") << none
        << u"Could not get passphrase for key ssh-agent acct /k/a (status -128)"_s;
    QTest::newRow("auth failed")
        << KeychainStatus::AuthFailed << QByteArray("x") << none
        << u"Could not get passphrase for key ssh-agent acct /k/a (status -25293)"_s;
    QTest::newRow("no secret service")
        << KeychainStatus::NotAvailable << QByteArray("x") << none
        << u"Could not get passphrase for key ssh-agent acct /k/a (status -25291)"_s;
}

void TestKeychainHandler::classLookupStatuses()
{
    QFETCH(KeychainStatus, status);
    QFETCH(QByteArray, secret);
    QFETCH(QString, result);
    QFETCH(QString, logLine);

    FakeSecretStore secrets;
    // A single item at /k/a, so the lookup matches it whenever findStatus is Success.
    secrets.items = {{"/k/a", secret}};
    secrets.findStatus = status;
    LogCapture log;
    const auto found = KeychainHandler::passphraseForService(u"ssh-agent"_s, u"/k/a"_s, secrets);
    QCOMPARE(found.value_or(u"<none>"_s), result);
    QCOMPARE(log.lines, logLine.isEmpty() ? QStringList() : QStringList{logLine});
    // No log line may contain the secret. Empty secrets are left out because every string contains
    // the empty string.
    for (const QString &line : std::as_const(log.lines))
        QVERIFY(secret.isEmpty() || !line.contains(QString::fromUtf8(secret)));
}

void TestKeychainHandler::messageForStatus_data()
{
    // Every status with the message the user sees, including those that only another secret
    // store would give.
    QTest::addColumn<KeychainStatus>("status");
    QTest::addColumn<QString>("message"); // empty: none
    using S = KeychainStatus;
    const QString notAllowed = u"Keyhaven was not allowed to access the keychain."_s;
    // These two statuses give no message, so the user is told nothing.
    QTest::newRow("no more items") << S::ItemNotFound << QString();
    QTest::newRow("interrupted") << S::Interrupted << QString();
    QTest::newRow("no such attribute")
        << S::NoSuchAttribute << u"Account name was not specified in keychain for ssh-agent."_s;
    QTest::newRow("no default keychain")
        << S::NoDefaultKeychain << u"No default keychain was found."_s;
    QTest::newRow("data not available")
        << S::DataNotAvailable << u"The passphrase is missing from the keychain."_s;
    QTest::newRow("auth failed") << S::AuthFailed << notAllowed;
    QTest::newRow("user cancelled") << S::UserCanceled << notAllowed;
    QTest::newRow("not available")
        << S::NotAvailable << u"Unable to access keychain data (-25291)."_s;
    QTest::newRow("invalid item") << S::InvalidItemRef
                                  << u"Unable to access keychain data (-25304)."_s;
    QTest::newRow("param") << S::Param << u"Unable to access keychain data (-50)."_s;
    QTest::newRow("internal") << S::InternalComponent
                              << u"Unable to access keychain data (-2070)."_s;
    // A status made from a plain integer; like the other catch-all rows, the message shows the raw
    // number.
    QTest::newRow("a status of another store") << S(1) << u"Unable to access keychain data (1)."_s;
}

void TestKeychainHandler::messageForStatus()
{
    QFETCH(KeychainStatus, status);
    QFETCH(QString, message);
    // value_or(QString()) turns no message into an empty string, which is what the message column
    // holds for such rows.
    QCOMPARE(KeychainHandler::messageForStatus(status).value_or(QString()), message);
}

void TestKeychainHandler::stringFromBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text"); // "<none>" for none
    const QString none = u"<none>"_s;
    // Empty bytes must give an empty string, not no value.
    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("ascii") << QByteArray("abc def") << u"abc def"_s;
    QTest::newRow("two-byte") << QByteArray("\xc3\xa4") << u"ä"_s;
    QTest::newRow("four-byte") << QByteArray("\xf0\x9f\x94\x91") << u"🔑"_s;
    // A leading byte-order mark is kept as U+FEFF, not stripped.
    QTest::newRow("leading BOM is kept") << QByteArray("\xef\xbb\xbfx") << u"\uFEFFx"_s;
    // The explicit length 3 keeps the NUL byte in the array, and it must decode to a NUL character
    // instead of ending the text.
    QTest::newRow("NUL is a character") << QByteArray("a\0b", 3) << QString(u"a\0b"_s);
    // The rows from here on must give no value at all, not a string with replacement characters.
    QTest::newRow("lone continuation") << QByteArray("\x80") << none;
    QTest::newRow("latin-1") << QByteArray("caf\xe9") << none;
    QTest::newRow("overlong") << QByteArray("\xc0\xaf") << none;
    QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << none;
    QTest::newRow("beyond U+10FFFF") << QByteArray("\xf4\x90\x80\x80") << none;
    QTest::newRow("cut at the end") << QByteArray("ab\xe2\x82") << none;
}

void TestKeychainHandler::stringFromBytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    const auto decoded = KeychainHandler::stringFromBytes(bytes);
    QCOMPARE(decoded.value_or(u"<none>"_s), text);
}

// Runs the tests without a GUI application object. The .moc include supplies the Q_OBJECT code for
// a class declared in a .cpp file.
QTEST_GUILESS_MAIN(TestKeychainHandler)
#include "tst_keychainhandler.moc"
