// LibsecretStore: the libsecret layer under KeychainHandler, on the session fixture's keyring,
// without a session bus, and on a bus without a Secret Service; and the one mapping from
// libsecret's outcomes to keychain statuses.

// GLib and libsecret before any Qt header.
#include <gio/gio.h>
#include <glib.h>
#include <libsecret/secret.h>

#include "KeychainTestSupport.h"
#include "keychain/KeychainHandler.h"
#include "keychain/KeychainReadAhead.h"
#include "keychain/LibsecretStatus.h"
#include "keychain/LibsecretStore.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <map>

using keyhaven::keychain::KeychainHandler;
using keyhaven::keychain::KeychainReadAhead;
using keyhaven::keychain::KeychainStatus;
using keyhaven::keychain::LibsecretOutcome;
using keyhaven::keychain::libsecretStatus;
using keyhaven::keychain::LibsecretStore;
using keyhaven::keychain::SecretStore;
using keyhaven::test::clearItems;
using keyhaven::test::KeychainMessages;
using keyhaven::test::LogCapture;
using keyhaven::test::storeItem;
using namespace Qt::StringLiterals;

namespace {

// Service of the items made in the main run; a probe copy never touches it, as init skips the
// clear there.
const QString TestService = u"keyhaven-store-test"_s;
// Set in the environment of a copy of this test that runs one function in another session.
const char ProbeVariable[] = "KEYHAVEN_LIBSECRET_PROBE";

// Error domain of the GError a mapping row builds; None means that no GError is passed at all.
enum class Domain { None, DBus, IO, Secret, Other };

// Other is a domain registered under a test-only name, so that a code known elsewhere can be tried
// under an unknown domain; None gives 0, but mapsOutcomes builds no error for it.
GQuark quarkOf(Domain domain)
{
    switch (domain) {
    case Domain::DBus:
        return G_DBUS_ERROR;
    case Domain::IO:
        return G_IO_ERROR;
    case Domain::Secret:
        return SECRET_ERROR;
    case Domain::Other:
        return g_quark_from_static_string("keyhaven-test-other-error");
    case Domain::None:
        break;
    }
    return 0;
}

// Deleter for unique_ptr, so a row's GError is freed with g_error_free even when a failed QCOMPARE
// returns early.
struct ErrorFree
{
    void operator()(GError *error) const { g_error_free(error); }
};

// Stores `count` items of the test service ("/k/many/N" holding "secret N") through libsecret in
// this process: as many runs of secret-tool would take long.
bool storeItemsQuickly(int count)
{
    // Two string attributes, service and account; the entry with a null name ends the attribute
    // list, and the remaining zeros and nulls fill the struct's reserved fields.
    static const SecretSchema schema = {"org.keyhaven.Test.Many",
                                        SECRET_SCHEMA_NONE,
                                        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    const QByteArray service = TestService.toUtf8();
    for (int i = 0; i < count; ++i) {
        const QByteArray account = "/k/many/" + QByteArray::number(i);
        const QByteArray secret = "secret " + QByteArray::number(i);
        GError *error = nullptr;
        // Each item goes to the default collection under the label "many"; the variadic attribute
        // pairs end with nullptr.
        const gboolean stored = secret_password_store_sync(
            &schema, SECRET_COLLECTION_DEFAULT, "many", secret.constData(), nullptr, &error,
            "service", service.constData(), "account", account.constData(), nullptr);
        // A failure is shown as a warning before the error is freed; the loop stops at the first
        // item not stored, so the caller gets false and a partial set.
        if (error != nullptr) {
            qWarning("%s", error->message);
            g_error_free(error);
        }
        if (!stored)
            return false;
    }
    return true;
}

// Every item of one search, in the order of their accounts (no account first).
struct ReadItem
{
    // Copies of an item's status, account and secret bytes, taken out of the secret's view so
    // comparisons work on plain QByteArrays.
    KeychainStatus status;
    std::optional<QByteArray> account;
    QByteArray secret;
};

// A std::multimap keyed by the optional account orders the items: nullopt sorts before any value
// and duplicates are kept, e.g. accounts "/k/two", none and "/k/one" come out as none, "/k/one",
// "/k/two".
QList<ReadItem> sortedItems(const SecretStore::SearchResult &search)
{
    std::multimap<std::optional<QByteArray>, ReadItem> byAccount;
    for (const SecretStore::Item &item : search.items)
        byAccount.emplace(item.account,
                          ReadItem{item.status, item.account, item.secret.view().toByteArray()});
    QList<ReadItem> items;
    for (const auto &entry : byAccount)
        items.append(entry.second);
    return items;
}

} // namespace

// Declared so QFETCH can carry these types in test data.
Q_DECLARE_METATYPE(LibsecretOutcome)
Q_DECLARE_METATYPE(Domain)
Q_DECLARE_METATYPE(KeychainStatus)

class TestLibsecretStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();

    void mapsOutcomes_data();
    void mapsOutcomes();

    void searchesByServiceOnly();
    void passesSecretBytesUnchanged();
    void readsManyItems_data();
    void readsManyItems();
    void secretsAreAskedForWhenDue_data();
    void secretsAreAskedForWhenDue();
    void findsOnePassword();
    void findsNothingForUnknownAccount();
    void nameWithNulIsRefused();

    void noSessionBus_data();
    void noSessionBus();
    void noSecretServiceOnTheBus();

private:
    // True in the copy of this program that runProbe starts; there the probe functions run
    // checkSecretStoreUnavailable instead of setting up a bus.
    bool inProbe() const { return qEnvironmentVariableIsSet(ProbeVariable); }
    void runProbe(const QString &function, const QProcessEnvironment &environment);
    void checkSecretStoreUnavailable();
};

// Clears only in the main run; a probe runs where no Secret Service can be reached.
void TestLibsecretStore::init()
{
    if (!inProbe())
        QVERIFY(clearItems({{u"service"_s, TestService}}));
}

void TestLibsecretStore::mapsOutcomes_data()
{
    QTest::addColumn<LibsecretOutcome>("outcome");
    QTest::addColumn<Domain>("domain");
    QTest::addColumn<int>("code");
    QTest::addColumn<KeychainStatus>("status");
    using O = LibsecretOutcome;

    // Rows with Domain::None pass no error, so the status comes from the outcome alone.
    QTest::newRow("done") << O::Done << Domain::None << 0 << KeychainStatus::Success;
    QTest::newRow("no more items")
        << O::NoMoreItems << Domain::None << 0 << KeychainStatus::ItemNotFound;
    QTest::newRow("still locked: unlock refused")
        << O::StillLocked << Domain::None << 0 << KeychainStatus::UserCanceled;
    QTest::newRow("secret missing")
        << O::SecretMissing << Domain::None << 0 << KeychainStatus::DataNotAvailable;
    QTest::newRow("invalid argument")
        << O::InvalidArgument << Domain::None << 0 << KeychainStatus::Param;
    QTest::newRow("interrupted") << O::Interrupted << Domain::None << 0
                                 << KeychainStatus::Interrupted;
    QTest::newRow("no session bus")
        << O::NoSessionBus << Domain::IO << int(G_IO_ERROR_FAILED) << KeychainStatus::NotAvailable;

    // For Failed the status is chosen by the error's domain and code together.
    QTest::newRow("locked item") << O::Failed << Domain::Secret << int(SECRET_ERROR_IS_LOCKED)
                                 << KeychainStatus::UserCanceled;
    QTest::newRow("cancelled") << O::Failed << Domain::IO << int(G_IO_ERROR_CANCELLED)
                               << KeychainStatus::UserCanceled;
    QTest::newRow("bus access denied")
        << O::Failed << Domain::DBus << int(G_DBUS_ERROR_ACCESS_DENIED)
        << KeychainStatus::AuthFailed;
    QTest::newRow("bus auth failed")
        << O::Failed << Domain::DBus << int(G_DBUS_ERROR_AUTH_FAILED) << KeychainStatus::AuthFailed;
    QTest::newRow("permission denied")
        << O::Failed << Domain::IO << int(G_IO_ERROR_PERMISSION_DENIED)
        << KeychainStatus::AuthFailed;
    QTest::newRow("no secret service")
        << O::Failed << Domain::DBus << int(G_DBUS_ERROR_SERVICE_UNKNOWN)
        << KeychainStatus::NotAvailable;
    QTest::newRow("name has no owner")
        << O::Failed << Domain::DBus << int(G_DBUS_ERROR_NAME_HAS_NO_OWNER)
        << KeychainStatus::NotAvailable;
    QTest::newRow("bus disconnected") << O::Failed << Domain::DBus << int(G_DBUS_ERROR_DISCONNECTED)
                                      << KeychainStatus::NotAvailable;
    QTest::newRow("connection closed")
        << O::Failed << Domain::IO << int(G_IO_ERROR_CLOSED) << KeychainStatus::NotAvailable;
    QTest::newRow("item gone") << O::Failed << Domain::Secret << int(SECRET_ERROR_NO_SUCH_OBJECT)
                               << KeychainStatus::InvalidItemRef;
    QTest::newRow("unknown object") << O::Failed << Domain::DBus << int(G_DBUS_ERROR_UNKNOWN_OBJECT)
                                    << KeychainStatus::InvalidItemRef;
    QTest::newRow("protocol") << O::Failed << Domain::Secret << int(SECRET_ERROR_PROTOCOL)
                              << KeychainStatus::InternalComponent;
    QTest::newRow("no reply") << O::Failed << Domain::DBus << int(G_DBUS_ERROR_NO_REPLY)
                              << KeychainStatus::InternalComponent;
    QTest::newRow("timed out") << O::Failed << Domain::IO << int(G_IO_ERROR_TIMED_OUT)
                               << KeychainStatus::InternalComponent;
    // The same number as G_IO_ERROR_CANCELLED, but under an unknown domain, maps to
    // InternalComponent, not UserCanceled: the code alone decides nothing.
    QTest::newRow("other domain") << O::Failed << Domain::Other << int(G_IO_ERROR_CANCELLED)
                                  << KeychainStatus::InternalComponent;
    // Failed with no error at all also gives InternalComponent.
    QTest::newRow("failed without error")
        << O::Failed << Domain::None << 0 << KeychainStatus::InternalComponent;
}

void TestLibsecretStore::mapsOutcomes()
{
    QFETCH(LibsecretOutcome, outcome);
    QFETCH(Domain, domain);
    QFETCH(int, code);
    QFETCH(KeychainStatus, status);
    std::unique_ptr<GError, ErrorFree> error;
    // Without a domain, error stays empty and libsecretStatus receives a null GError.
    if (domain != Domain::None)
        error.reset(g_error_new_literal(quarkOf(domain), code, "test"));
    QCOMPARE(libsecretStatus(outcome, error.get()), status);
}

void TestLibsecretStore::searchesByServiceOnly()
{
    QVERIFY(storeItem({{u"service"_s, TestService}, {u"account"_s, u"/k/one"_s}}, "1"));
    // Another schema and an extra attribute do not stop the item from being found: only the
    // service has to match.
    QVERIFY(storeItem({{u"service"_s, TestService},
                       {u"account"_s, u"/k/two"_s},
                       {u"xdg:schema"_s, u"org.example.Other"_s},
                       {u"extra"_s, u"attribute"_s}},
                      "2"));
    // A service that only starts with TestService is not found, so the match is exact; init does
    // not clear this service, hence the clear at the end of the test.
    QVERIFY(storeItem({{u"service"_s, TestService + u"x"_s}, {u"account"_s, u"/k/other"_s}}, "3"));

    LibsecretStore store;
    const SecretStore::SearchResult search = store.search(TestService.toUtf8());
    QCOMPARE(search.status, KeychainStatus::Success);
    QList<ReadItem> items = sortedItems(search);
    QCOMPARE(items.size(), 2);
    QCOMPARE(items[0].status, KeychainStatus::Success);
    QCOMPARE(items[0].account, QByteArray("/k/one"));
    QCOMPARE(items[0].secret, QByteArray("1"));
    QCOMPARE(items[1].status, KeychainStatus::Success);
    QCOMPARE(items[1].account, QByteArray("/k/two"));
    QCOMPARE(items[1].secret, QByteArray("2"));
    QVERIFY(clearItems({{u"service"_s, TestService + u"x"_s}}));
}

void TestLibsecretStore::passesSecretBytesUnchanged()
{
    // The layer hands the bytes on as they are; deciding what decodes is the store's business.
    const QByteArray bytes("\xff\xfe p\xc3\xa4ss\n\0end", 14);
    // (The item without an account first: stored after, it would replace the other.)
    QVERIFY(storeItem({{u"service"_s, TestService}}, "no account"));
    // These 14 bytes hold 0xff, 0xfe, a newline and a NUL followed by "end"; the explicit length
    // keeps all of them.
    QVERIFY(storeItem({{u"service"_s, TestService}, {u"account"_s, u"/k/ünï"_s}}, bytes));
    LibsecretStore store;
    QList<ReadItem> items = sortedItems(store.search(TestService.toUtf8()));
    QCOMPARE(items.size(), 2);
    // The item without an account comes first, as sortedItems orders nullopt before any account.
    QCOMPARE(items[0].account, std::nullopt);
    QCOMPARE(items[0].secret, QByteArray("no account"));
    QCOMPARE(items[1].account, u"/k/ünï"_s.toUtf8());
    QCOMPARE(items[1].secret, bytes);
}

void TestLibsecretStore::readsManyItems_data()
{
    // More items than the account reads that are under way at once, on this thread and on the
    // read ahead's.
    QTest::addColumn<bool>("readAhead");
    QTest::newRow("search") << false;
    QTest::newRow("read ahead") << true;
}

void TestLibsecretStore::readsManyItems()
{
    QFETCH(bool, readAhead);
    constexpr int Count = 150;
    QVERIFY(storeItemsQuickly(Count));
    LibsecretStore store;
    KeychainReadAhead ahead;
    // Begun in both rows, so in the "search" row this thread's search runs while the read ahead
    // works on its own thread.
    ahead.begin(TestService.toUtf8());
    const SecretStore::SearchResult search =
        readAhead ? ahead.search(TestService.toUtf8()) : store.search(TestService.toUtf8());
    QCOMPARE(search.status, KeychainStatus::Success);
    QCOMPARE(int(search.items.size()), Count);
    QSet<QByteArray> accounts;
    for (const SecretStore::Item &item : search.items) {
        QCOMPARE(item.status, KeychainStatus::Success);
        QVERIFY(item.account);
        // Each item with its own secret: "/k/many/N" holds "secret N".
        const QByteArray number = item.account->mid(item.account->lastIndexOf('/') + 1);
        QCOMPARE(item.secret.view().toByteArray(), "secret " + number);
        accounts.insert(*item.account);
    }
    // 150 distinct accounts: no item was read twice or in place of another.
    QCOMPARE(accounts.size(), Count);
}

void TestLibsecretStore::secretsAreAskedForWhenDue_data()
{
    QTest::addColumn<bool>("due");
    QTest::newRow("due") << true;
    QTest::newRow("no longer wanted") << false;
}

void TestLibsecretStore::secretsAreAskedForWhenDue()
{
    QFETCH(bool, due);
    // A service of its own: the one item it has.
    const QString service = TestService + u"-due"_s;
    const QList<std::pair<QString, QString>> attributes{{u"service"_s, service},
                                                        {u"account"_s, u"/k/one"_s}};
    // A service of its own, so init did not clear it and it is cleared here.
    QVERIFY(clearItems({{u"service"_s, service}}));
    QVERIFY(storeItem(attributes, "before"));
    int asked = 0;
    LibsecretStore::Control control;
    // Called once, after the items are found and before any secret is read; the store here
    // replaces the secret under the same attributes, so reading "after" shows the secrets are
    // fetched only once due returns true.
    control.due = [&] {
        ++asked;
        // The item is known by now; its secret changes before anything asks for it.
        return storeItem(attributes, "after") && due;
    };
    const std::optional<SecretStore::SearchResult> read =
        LibsecretStore::search(service.toUtf8(), control);
    QCOMPARE(asked, 1);
    // When due returns false the search ends as Interrupted with no items.
    QCOMPARE(read->status, due ? KeychainStatus::Success : KeychainStatus::Interrupted);
    if (!due) {
        QVERIFY(read->items.empty());
        return;
    }
    QCOMPARE(read->items.size(), size_t(1));
    QCOMPARE(read->items.front().account, QByteArray("/k/one"));
    QCOMPARE(read->items.front().secret.view().toByteArray(), QByteArray("after"));
}

void TestLibsecretStore::findsOnePassword()
{
    QVERIFY(storeItem({{u"service"_s, TestService}, {u"account"_s, u"/k/a"_s}}, "alpha"));
    QVERIFY(storeItem({{u"service"_s, TestService}, {u"account"_s, u"/k/b €"_s}}, "beta"));
    LibsecretStore store;
    SecretStore::PasswordContent found =
        store.findGenericPassword(TestService.toUtf8(), u"/k/b €"_s.toUtf8());
    QCOMPARE(found.status, KeychainStatus::Success);
    QCOMPARE(found.secret.view().toByteArray(), QByteArray("beta"));
}

void TestLibsecretStore::findsNothingForUnknownAccount()
{
    QVERIFY(storeItem({{u"service"_s, TestService}, {u"account"_s, u"/k/a"_s}}, "alpha"));
    LibsecretStore store;
    QCOMPARE(store.findGenericPassword(TestService.toUtf8(), "/k/none").status,
             KeychainStatus::ItemNotFound);
    QCOMPARE(store.findGenericPassword("keyhaven-no-such-service", "/k/a").status,
             KeychainStatus::ItemNotFound);
}

void TestLibsecretStore::nameWithNulIsRefused()
{
    LibsecretStore store;
    // Ten bytes: "keyhaven", a NUL, then "x".
    const QByteArray withNul("keyhaven\0x", 10);
    QCOMPARE(store.search(withNul).status, KeychainStatus::Param);
    QCOMPARE(store.findGenericPassword(withNul, "/k/a").status, KeychainStatus::Param);
    QCOMPARE(store.findGenericPassword(TestService.toUtf8(), withNul).status,
             KeychainStatus::Param);
    KeychainReadAhead readAhead;
    // A read ahead begun with such a name hands over the same Param status when searched.
    readAhead.begin(withNul);
    QCOMPARE(readAhead.search(withNul).status, KeychainStatus::Param);
}

// Runs this test program again for one function, with the given environment, and checks that it
// passed. The copy runs the function's checks (inProbe() is true there).
void TestLibsecretStore::runProbe(const QString &function, const QProcessEnvironment &environment)
{
    QProcessEnvironment probeEnvironment = environment;
    // Marks the copy as a probe, so its functions run the checks instead of starting another copy.
    probeEnvironment.insert(QString::fromLatin1(ProbeVariable), u"1"_s);
    QProcess probe;
    probe.setProcessEnvironment(probeEnvironment);
    // Standard error is merged in, so a failure message shows the probe's whole output.
    probe.setProcessChannelMode(QProcess::MergedChannels);
    QStringList arguments{function};
    // A data tag is appended as "function:tag", so the copy runs only the current row.
    if (const QString tag = QString::fromUtf8(QTest::currentDataTag()); !tag.isEmpty())
        arguments.last() += u':' + tag;
    probe.start(QCoreApplication::applicationFilePath(), arguments);
    QVERIFY(probe.waitForFinished(60000));
    const QByteArray output = probe.readAll();
    QVERIFY2(probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0,
             output.constData());
    // Three passes: QTest's initTestCase and cleanupTestCase plus the one function row run.
    QVERIFY2(output.contains("Totals: 3 passed, 0 failed"), output.constData());
}

// What a store gives when no Secret Service can be reached.
void TestLibsecretStore::checkSecretStoreUnavailable()
{
    LibsecretStore store;
    // Every way of reading gives NotAvailable when no Secret Service can be reached: search,
    // single lookup and read ahead.
    QCOMPARE(store.search("ssh-agent").status, KeychainStatus::NotAvailable);
    QCOMPARE(store.findGenericPassword("ssh-agent", "/k/a").status, KeychainStatus::NotAvailable);
    KeychainReadAhead readAhead;
    readAhead.begin("ssh-agent");
    QCOMPARE(readAhead.search("ssh-agent").status, KeychainStatus::NotAvailable);

    KeychainMessages delegate;
    QVERIFY(!KeychainHandler::create(u"ssh-agent"_s, &delegate));
    // The handler's message reaches the delegate through a deferred call, so the calls are run
    // before the messages are compared.
    QVERIFY(keyhaven::test::runDeferredCalls());
    QCOMPARE(delegate.messages, QStringList{u"Unable to search keychain(s) for ssh-agent keys."_s});

    LogCapture log;
    // The lookup of a single passphrase reports through the log instead of the delegate; the line
    // includes the numeric status.
    QVERIFY(!KeychainHandler::passphraseForService(u"ssh-agent"_s, u"/k/a"_s));
    QCOMPARE(
        log.lines,
        QStringList{u"Could not get passphrase for key ssh-agent acct /k/a (status -25291)"_s});
}

void TestLibsecretStore::noSessionBus_data()
{
    // "<unset>" is a marker for removing DBUS_SESSION_BUS_ADDRESS altogether, not an address.
    QTest::addColumn<QString>("address"); // "<unset>": no address at all
    QTest::newRow("no address") << u"<unset>"_s;
    // A socket path that cannot exist, so connecting fails.
    QTest::newRow("nothing listening") << u"unix:path=/nonexistent/keyhaven-bus"_s;
    QTest::newRow("address that does not parse") << u"no-address"_s;
}

void TestLibsecretStore::noSessionBus()
{
    // In the probe copy this runs the checks; in the main run it builds the environment and starts
    // the copy for the current row.
    if (inProbe()) {
        checkSecretStoreUnavailable();
        return;
    }
    QFETCH(QString, address);
    // An empty runtime directory, removed when the function returns after the probe has finished.
    QTemporaryDir runtime;
    QVERIFY(runtime.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(u"DISPLAY"_s); // no autolaunch of a bus either
    environment.remove(u"WAYLAND_DISPLAY"_s);
    environment.insert(u"XDG_RUNTIME_DIR"_s, runtime.path()); // no $XDG_RUNTIME_DIR/bus
    if (address == u"<unset>"_s)
        environment.remove(u"DBUS_SESSION_BUS_ADDRESS"_s);
    else
        environment.insert(u"DBUS_SESSION_BUS_ADDRESS"_s, address);
    runProbe(u"noSessionBus"_s, environment);
}

void TestLibsecretStore::noSecretServiceOnTheBus()
{
    if (inProbe()) {
        checkSecretStoreUnavailable();
        return;
    }
    // A bus of our own that has no Secret Service and can start none.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile config(dir.filePath(u"bus.conf"_s));
    QVERIFY(config.open(QIODevice::WriteOnly));
    // A session bus that listens on a socket in the temporary directory, lets any name be owned
    // and any message be sent, and looks for services to start only in an empty directory, so no
    // Secret Service can be started.
    config.write(
        QStringLiteral(
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
            "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:dir=%1</listen>"
            "<auth>EXTERNAL</auth><servicedir>%1/services</servicedir>"
            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
            .arg(dir.path())
            .toUtf8());
    config.close();
    // The service directory named in the config must exist; it stays empty.
    QVERIFY(QDir(dir.path()).mkdir(u"services"_s));

    QProcess bus;
    // The bus's standard error is discarded.
    bus.setStandardErrorFile(QProcess::nullDevice());
    // --nofork keeps the bus as this child process, and --print-address=1 writes its address to
    // standard output, read below.
    bus.start(u"dbus-daemon"_s,
              {u"--config-file="_s + config.fileName(), u"--nofork"_s, u"--print-address=1"_s});
    QVERIFY(bus.waitForStarted());
    // Stops the bus on every way out of the function, including a failed check: terminate first,
    // kill if it has not ended after five seconds.
    auto stopBus = qScopeGuard([&bus] {
        bus.terminate();
        if (!bus.waitForFinished(5000))
            bus.kill();
        bus.waitForFinished();
    });
    // Waits until the whole address line has arrived.
    while (!bus.canReadLine())
        QVERIFY(bus.waitForReadyRead(10000));
    const QString address = QString::fromUtf8(bus.readLine()).trimmed();
    // The config listens on a unix socket, so anything else means the bus did not start as
    // configured.
    QVERIFY(address.startsWith(u"unix:"_s));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"DBUS_SESSION_BUS_ADDRESS"_s, address);
    runProbe(u"noSecretServiceOnTheBus"_s, environment);
}

QTEST_GUILESS_MAIN(TestLibsecretStore)
#include "tst_libsecretstore.moc"
