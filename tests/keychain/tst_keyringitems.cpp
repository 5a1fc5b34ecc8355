// The keyring items that Keyhaven adds and removes for SSH keys, on the fixture's real keyring:
// listed without their secrets, stored with one passphrase per key, cleared whatever their schema.

#include "KeychainTestSupport.h"
#include "keychain/KeychainHandler.h"
#include "keychain/KeyringItems.h"

#include <QTest>

using namespace keyhaven::keychain;
using keyhaven::test::Attributes;
using keyhaven::test::clearItems;
using keyhaven::test::KeyringItem;
using keyhaven::test::storeItem;
using namespace Qt::StringLiterals;

namespace {

// Service attribute of every item these tests make; init removes all its items before each test
// and cleanupTestCase once more at the end, so counts start from zero.
const QString Service = u"keyhaven-items-test"_s;
// Schema name the test expects on items written by storePassphrase; items made through storeItem
// carry another, which is how rows below tell the store's own items from secret-tool's.
const QString OwnSchema = u"org.keyhaven.Keyhaven.SSHKeyPassphrase"_s;

// Service plus account names one key; lookups by these two attributes also match items that carry
// further attributes, as the "extra" and "n" items in the tests below show.
Attributes keyItem(const QString &account, const QString &service = Service)
{
    return {{u"service"_s, service}, {u"account"_s, account}};
}

// Every item of the service and account, read straight from the Secret Service.
QList<KeyringItem> itemsOf(const QString &account, const QString &service = Service)
{
    return keyhaven::test::keyringItems(keyItem(account, service));
}

// Joins the items' secrets with '|' in the order the items come, e.g. two items holding "new" give
// "new|new"; a secret that could not be read shows as "<unreadable>" so the comparison fails with
// a readable value.
QByteArray secretsOf(const QList<KeyringItem> &items)
{
    QByteArrayList secrets;
    for (const KeyringItem &item : items)
        secrets << item.secret.value_or(QByteArrayLiteral("<unreadable>"));
    return secrets.join('|');
}

} // namespace

class TestKeyringItems : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanupTestCase();

    void storedItemIsWhatTheKeychainStoreReads();
    void storeLeavesTheKeyOnePassphrase_data();
    void storeLeavesTheKeyOnePassphrase();
    void listsAccountsOfAnySchemaOnce();
    void clearRemovesEveryItemOfTheKeyOnly_data();
    void clearRemovesEveryItemOfTheKeyOnly();
    void namesWithNulAreRefused();
};

// A failed clear fails the test here, so leftovers of an earlier test never reach the item counts
// checked below.
void TestKeyringItems::init()
{
    QVERIFY(clearItems({{u"service"_s, Service}}));
}

void TestKeyringItems::cleanupTestCase()
{
    clearItems({{u"service"_s, Service}});
}

void TestKeyringItems::storedItemIsWhatTheKeychainStoreReads()
{
    // An account with a space and non-ASCII letters checks that the account attribute and the
    // label keep the UTF-8 text as given.
    const QString account = u"/home/u/.ssh/id ed25519 ü"_s;
    QCOMPARE(storePassphrase(Service, account, u"pässwörd €"_s.toUtf8()), KeychainStatus::Success);

    const QList<KeyringItem> items = itemsOf(account);
    QCOMPARE(items.size(), 1);
    QCOMPARE(items.first().schema, OwnSchema);
    // The label is the fixed prefix followed by the account exactly as passed.
    QCOMPARE(items.first().label, u"SSH key passphrase for "_s + account);
    QCOMPARE(items.first().secret.value_or("<unreadable>"), u"pässwörd €"_s.toUtf8());

    // The store that loads keys at each start finds it among items of the service.
    const auto keychain = KeychainHandler::create(Service, nullptr);
    QVERIFY(keychain);
    // The handler searches by service only, so it finds the item whatever its schema; one account
    // here because init left none.
    QCOMPARE(keychain->accountCount(), 1);
    QCOMPARE(keychain->passphraseForAccount(account), u"pässwörd €"_s);
}

void TestKeyringItems::storeLeavesTheKeyOnePassphrase_data()
{
    // Items of the key before the store, as secret-tool makes them ("tool:SECRET") or as the
    // store itself did ("own:SECRET"); the secrets of its items afterwards, sorted.
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QByteArray>("after");

    // Each row lists the key's items before the store and the expected secrets after it: items
    // with another passphrase are removed, while an item already holding the new one is kept
    // beside the store's own.
    QTest::newRow("no item") << QStringList() << QByteArray("new");
    QTest::newRow("secret-tool's, another passphrase")
        << QStringList{u"tool:old"_s} << QByteArray("new");
    QTest::newRow("secret-tool's, the same passphrase")
        << QStringList{u"tool:new"_s} << QByteArray("new|new");
    QTest::newRow("its own earlier one") << QStringList{u"own:old"_s} << QByteArray("new");
    QTest::newRow("both, other passphrases")
        << QStringList{u"tool:older"_s, u"own:old"_s} << QByteArray("new");
    // An empty passphrase counts as another passphrase: "tool:" leaves an item with an empty
    // secret, which the store replaces.
    QTest::newRow("an empty passphrase replaced") << QStringList{u"tool:"_s} << QByteArray("new");
}

void TestKeyringItems::storeLeavesTheKeyOnePassphrase()
{
    QFETCH(QStringList, before);
    QFETCH(QByteArray, after);
    const QString account = u"/keys/id_one"_s;
    const QString neighbour = u"/keys/id_other"_s;
    // A second account of the same service, stored first, to show that storing for one account
    // never touches another's items (checked after the store).
    QVERIFY(storeItem(keyItem(neighbour), "neighbour's"));
    for (const QString &item : before) {
        // The text after the first colon is the secret: "tool:old" gives "old", "tool:" gives an
        // empty secret.
        const QByteArray secret = item.section(u':', 1).toUtf8();
        if (item.startsWith(u"tool:"_s))
            QVERIFY(storeItem(keyItem(account), secret));
        else
            QCOMPARE(storePassphrase(Service, account, secret), KeychainStatus::Success);
    }

    QCOMPARE(storePassphrase(Service, account, "new"), KeychainStatus::Success);
    QCOMPARE(secretsOf(itemsOf(account)), after);
    QCOMPARE(secretsOf(itemsOf(neighbour)), QByteArray("neighbour's"));
    const auto keychain = KeychainHandler::create(Service, nullptr);
    QVERIFY(keychain);
    // Even in the "new|new" row, with two items holding it, the handler reads the one passphrase.
    QCOMPARE(keychain->passphraseForAccount(account), u"new"_s);
}

void TestKeyringItems::listsAccountsOfAnySchemaOnce()
{
    QCOMPARE(listAccounts(Service).accounts, QStringList());
    QVERIFY(storeItem(keyItem(u"/keys/b"_s), "tool"));
    // A second item for /keys/b, told apart by an extra attribute, so that two items share one
    // account and the list must still give it once.
    QVERIFY(storeItem(keyItem(u"/keys/b"_s) << std::pair(u"extra"_s, u"attribute"_s), "other"));
    QCOMPARE(storePassphrase(Service, u"/keys/a"_s, "own"), KeychainStatus::Success);
    // An item of another service, which must not be listed; init clears only Service, so the guard
    // removes this one when the test ends.
    QVERIFY(storeItem(keyItem(u"/keys/elsewhere"_s, u"another-service"_s), "x"));
    auto clearOther = qScopeGuard([] { clearItems({{u"service"_s, u"another-service"_s}}); });
    // An item of the service without an account names no key.
    QVERIFY(storeItem({{u"service"_s, Service}, {u"user"_s, u"someone"_s}}, "no account"));

    const AccountList list = listAccounts(Service);
    QCOMPARE(list.status, KeychainStatus::Success);
    // The expected order is by name, not by storing: /keys/b was stored before /keys/a.
    QCOMPARE(list.accounts, (QStringList{u"/keys/a"_s, u"/keys/b"_s}));
}

void TestKeyringItems::clearRemovesEveryItemOfTheKeyOnly_data()
{
    // Items made through secret-tool and whether the store adds its own; the expected removed
    // count is their sum, e.g. "items of several schemas" is 2 + 1 = 3.
    QTest::addColumn<int>("toolItems");
    QTest::addColumn<bool>("ownItem");
    QTest::newRow("nothing stored") << 0 << false;
    QTest::newRow("its own item") << 0 << true;
    QTest::newRow("secret-tool's item") << 1 << false;
    QTest::newRow("items of several schemas") << 2 << true;
}

void TestKeyringItems::clearRemovesEveryItemOfTheKeyOnly()
{
    QFETCH(int, toolItems);
    QFETCH(bool, ownItem);
    const QString account = u"/keys/id_gone"_s;
    for (int i = 0; i < toolItems; ++i) {
        // Distinct attributes, or secret-tool would replace its first item.
        QVERIFY(storeItem(keyItem(account) << std::pair(u"n"_s, QString::number(i)), "tool"));
    }
    // The same passphrase, or the store would remove the others.
    if (ownItem)
        QCOMPARE(storePassphrase(Service, account, "tool"), KeychainStatus::Success);
    // Precondition: all items of the key exist before the clear, so the count after it proves each
    // was removed.
    QCOMPARE(itemsOf(account).size(), toolItems + (ownItem ? 1 : 0));
    // An item of another account that the clear must leave alone.
    QVERIFY(storeItem(keyItem(u"/keys/id_kept"_s), "kept"));

    const ClearResult cleared = clearPassphrases(Service, account);
    QCOMPARE(cleared.status, KeychainStatus::Success);
    QCOMPARE(cleared.removed, toolItems + (ownItem ? 1 : 0));
    QCOMPARE(itemsOf(account).size(), 0);
    QCOMPARE(secretsOf(itemsOf(u"/keys/id_kept"_s)), QByteArray("kept"));
    QCOMPARE(listAccounts(Service).accounts, QStringList{u"/keys/id_kept"_s});
}

void TestKeyringItems::namesWithNulAreRefused()
{
    // An account with a NUL inside it, which the calls below must refuse with Param.
    const QString withNul = u"/keys/a"_s + QChar(u'\0') + u"b"_s;
    QCOMPARE(storePassphrase(Service, withNul, "x"), KeychainStatus::Param);
    // The secret is given with an explicit length of 3, so its NUL stays inside it.
    QCOMPARE(storePassphrase(Service, u"/keys/a"_s, QByteArray("x\0y", 3)), KeychainStatus::Param);
    QCOMPARE(clearPassphrases(Service, withNul).status, KeychainStatus::Param);
    // None of the refused calls wrote anything: the service still lists no account.
    QCOMPARE(listAccounts(Service).accounts, QStringList());
}

QTEST_GUILESS_MAIN(TestKeyringItems)
#include "tst_keyringitems.moc"
