// GLib and libsecret come before any Qt header (Qt's keywords would break GLib's headers). The
// calls on item paths (libsecret/secret-paths.h) are in libsecret's "unstable" set, unchanged
// since libsecret 0.7: they fetch the secrets of many items in one call, without a D-Bus object
// (and its match rule on the bus) for each item.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <gio/gio.h>
#include <glib.h>
#include <libsecret/secret.h>

#include "posix/GLibOwners.h"

#include "LibsecretService.h"
#include "LibsecretStatus.h"
#include "LibsecretStore.h"
#include "LibsecretWait.h"

#include <QStringList>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace keyhaven::keychain {

namespace {

using glib::ErrorPtr;
using glib::ErrorSlot;
using glib::StrvPtr;
using glib::TablePtr;
using glib::VariantPtr;

bool holdsNul(const QByteArray &name)
{
    return name.contains('\0');
}

std::vector<std::string> pathList(gchar **paths)
{
    std::vector<std::string> list;
    for (gchar **path = paths; path != nullptr && *path != nullptr; ++path)
        list.emplace_back(*path);
    return list;
}

// A NULL-terminated array of the paths, valid while `paths` is.
std::vector<const gchar *> pathArray(const std::vector<std::string> &paths)
{
    std::vector<const gchar *> array;
    array.reserve(paths.size() + 1);
    for (const std::string &path : paths)
        array.push_back(path.c_str());
    array.push_back(nullptr);
    return array;
}

// The attribute "account" of many items: one Properties.Get for each, a window of them under way
// at once (the Secret Service answers them in turn, without a round trip's wait between them).
// Ends, as a GTask, once every call has.
class AccountReads
{
public:
    // What each call came to, by the items' order.
    struct Outcome
    {
        std::optional<QByteArray> account; // none: the item has no account attribute
        ErrorPtr error;                    // the call failed
    };

    static void start(GDBusConnection *bus, const gchar *owner, std::vector<std::string> paths,
                      int timeoutMs, GCancellable *cancellable, GAsyncReadyCallback done,
                      gpointer data)
    {
        GTask *task = g_task_new(nullptr, cancellable, done, data);
        auto *reads = new AccountReads(bus, owner, std::move(paths), timeoutMs);
        g_task_set_task_data(task, reads,
                             [](gpointer p) { delete static_cast<AccountReads *>(p); });
        if (reads->m_paths.empty()) {
            g_task_return_boolean(task, TRUE);
        } else {
            while (reads->m_next < reads->m_paths.size() && reads->m_underWay < WindowSize)
                reads->startNext(task);
        }
        g_object_unref(task);
    }

    static std::vector<Outcome> finish(GAsyncResult *result)
    {
        return std::move(
            static_cast<AccountReads *>(g_task_get_task_data(G_TASK(result)))->m_outcomes);
    }

private:
    // Enough to keep the Secret Service busy; far below the bus's limit on the replies that one
    // connection may await.
    static constexpr size_t WindowSize = 64;

    struct Call
    {
        GTask *task; // a reference of its own
        size_t index;
    };

    AccountReads(GDBusConnection *bus, const gchar *owner, std::vector<std::string> paths,
                 int timeoutMs)
        : m_bus(G_DBUS_CONNECTION(g_object_ref(bus))), m_owner(owner), m_paths(std::move(paths)),
          m_outcomes(m_paths.size()), m_timeoutMs(timeoutMs)
    {}
    ~AccountReads() { g_object_unref(m_bus); }

    void startNext(GTask *task)
    {
        auto *call = new Call{G_TASK(g_object_ref(task)), m_next++};
        ++m_underWay;
        g_dbus_connection_call(m_bus, m_owner.c_str(), m_paths[call->index].c_str(),
                               "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"),
                               G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, m_timeoutMs,
                               g_task_get_cancellable(task), &AccountReads::onReply, call);
    }

    static void onReply(GObject *source, GAsyncResult *result, gpointer data)
    {
        const std::unique_ptr<Call> call(static_cast<Call *>(data));
        GTask *task = call->task;
        auto *reads = static_cast<AccountReads *>(g_task_get_task_data(task));
        Outcome &outcome = reads->m_outcomes[call->index];
        ErrorSlot error;
        const VariantPtr reply(
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
        if (reply) {
            GVariant *boxed = nullptr;
            g_variant_get(reply.get(), "(v)", &boxed);
            const VariantPtr attributes(boxed);
            const gchar *account = nullptr;
            if (g_variant_is_of_type(attributes.get(), G_VARIANT_TYPE("a{ss}")) &&
                g_variant_lookup(attributes.get(), "account", "&s", &account))
                outcome.account = QByteArray(account);
        } else {
            outcome.error = error.take();
        }
        --reads->m_underWay;
        if (reads->m_next < reads->m_paths.size())
            reads->startNext(task); // a cancelled one fails at once
        else if (reads->m_underWay == 0)
            g_task_return_boolean(task, TRUE);
        g_object_unref(task);
    }

    GDBusConnection *m_bus;
    std::string m_owner;
    std::vector<std::string> m_paths;
    std::vector<Outcome> m_outcomes;
    int m_timeoutMs;
    size_t m_next = 0;
    size_t m_underWay = 0;
};

// How a read of the items goes about it.
struct ReadOptions
{
    // Every item, else only the first one (an unlocked one when there is one).
    bool all = true;
    LibsecretStore::Control control;
};

struct ReadResult
{
    KeychainStatus status = KeychainStatus::Success; // not Success: nothing was read
    std::vector<SecretStore::Item> items;
    QString detail; // for the log
};

bool timedOut(const GError *error)
{
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
}

// One collection of the Secret Service, as it stood before the search.
struct Collection
{
    std::string path;
    std::optional<bool> locked; // none: the service did not say
    bool showsItems = true; // while locked, it lists items (a locked KeePassXC database does not)
};

// A property of an object of the Secret Service; null when the call failed (`error` says why).
VariantPtr readProperty(LibsecretWait &wait, GDBusConnection *bus, const gchar *owner,
                        const std::string &path, const char *interface, const char *name,
                        int timeoutMs, ErrorSlot &error, bool &interrupted)
{
    VariantPtr value;
    interrupted = !wait.run(
        [&](GCancellable *cancellable, GAsyncReadyCallback done, gpointer data) {
            g_dbus_connection_call(bus, owner, path.c_str(), "org.freedesktop.DBus.Properties",
                                   "Get", g_variant_new("(ss)", interface, name),
                                   G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, timeoutMs,
                                   cancellable, done, data);
        },
        [&](GAsyncResult *result) {
            const VariantPtr reply(g_dbus_connection_call_finish(bus, result, error.out()));
            if (reply) {
                GVariant *boxed = nullptr;
                g_variant_get(reply.get(), "(v)", &boxed);
                value.reset(boxed);
            }
        });
    return value;
}

// How the keyring's collections stand, for the log.
QString collectionsState(const std::vector<Collection> &collections, bool known)
{
    if (!known)
        return QStringLiteral("the state of its collections is not known");
    if (collections.empty())
        return QStringLiteral("it has no collection");
    QStringList states;
    for (const Collection &collection : collections) {
        states << QStringLiteral("%1 %2").arg(QString::fromStdString(collection.path),
                                              !collection.locked
                                                  ? QStringLiteral("(state not known)")
                                              : *collection.locked ? QStringLiteral("locked")
                                                                   : QStringLiteral("unlocked"));
    }
    return QStringLiteral("its collections: ") + states.join(QStringLiteral(", "));
}

bool holdsPathIn(const std::vector<std::string> &paths, const std::string &collection)
{
    const std::string prefix = collection + '/';
    return std::any_of(paths.begin(), paths.end(), [&prefix](const std::string &path) {
        return path.compare(0, prefix.size(), prefix) == 0;
    });
}

// The items that have all the given attributes, whatever their schema: their secrets in one call,
// their accounts read at once.
ReadResult readItems(std::initializer_list<std::pair<const char *, const QByteArray *>> attributes,
                     const ReadOptions &options)
{
    for (const auto &[name, value] : attributes) {
        if (holdsNul(*value))
            return {libsecretStatus(LibsecretOutcome::InvalidArgument), {}, {}};
    }
    const LibsecretStore::Control &control = options.control;
    const int timeoutMs = control.serviceTimeoutMs;
    const auto interrupted = [] {
        return ReadResult{libsecretStatus(LibsecretOutcome::Interrupted), {}, {}};
    };
    LibsecretWait wait(control.endOnSignal ? LibsecretWait::Signals::EndTheWait
                                           : LibsecretWait::Signals::Ignore,
                       control.stopFd);
    // Asked once, before whatever may involve the user.
    std::optional<bool> dueAnswer;
    const auto due = [&] {
        if (!dueAnswer)
            dueAnswer = !control.due || control.due();
        return *dueAnswer;
    };

    // GLib's errors for a missing session bus are of every kind (no address, an address that
    // does not parse, nothing listening): whatever the reason, there is no bus. The connection is
    // held until the read has ended, so that libsecret uses it instead of opening another.
    glib::ObjectPtr<GDBusConnection> bus;
    ErrorSlot busError;
    if (!wait.run(
            [](GCancellable *cancellable, GAsyncReadyCallback done, gpointer data) {
                g_bus_get(G_BUS_TYPE_SESSION, cancellable, done, data);
            },
            [&](GAsyncResult *result) { bus.reset(g_bus_get_finish(result, busError.out())); }))
        return interrupted();
    if (!bus)
        return {libsecretStatus(LibsecretOutcome::NoSessionBus), {}, {}};

    // A Secret Service object of this read's own. With a session opened here, a Secret Service
    // that cannot open one fails the read now rather than leaving every secret missing later.
    ErrorSlot error;
    OwnServicePtr service;
    if (!openOwnService(wait, service, error))
        return interrupted();
    if (!service) {
        const ErrorPtr reason = error.take();
        ReadResult failed{libsecretStatus(LibsecretOutcome::Failed, reason.get()), {}, {}};
        if (timedOut(reason.get())) {
            failed.detail = QStringLiteral("The keyring service did not open a session within "
                                           "%1 ms; %2")
                                .arg(timeoutMs)
                                .arg(collectionsState({}, false));
        }
        return failed;
    }
    GDBusProxy *proxy = G_DBUS_PROXY(service.get());
    const gchar *owner = g_dbus_proxy_get_name(proxy);

    // How the collections stand before the search: a search while one is locked may wait for the
    // user (KeePassXC holds it until its own unlock dialog is answered).
    std::vector<Collection> collections;
    bool stateKnown = true;
    if (const VariantPtr paths{g_dbus_proxy_get_cached_property(proxy, "Collections")};
        paths && g_variant_is_of_type(paths.get(), G_VARIANT_TYPE("ao"))) {
        GVariantIter iter;
        g_variant_iter_init(&iter, paths.get());
        const gchar *path = nullptr;
        while (g_variant_iter_next(&iter, "&o", &path))
            collections.push_back({path, std::nullopt, true});
    }
    bool anyLocked = false;
    for (Collection &collection : collections) {
        bool stopped = false;
        const VariantPtr locked =
            readProperty(wait, bus.get(), owner, collection.path,
                         "org.freedesktop.Secret.Collection", "Locked", timeoutMs, error, stopped);
        if (stopped)
            return interrupted();
        if (!locked || !g_variant_is_of_type(locked.get(), G_VARIANT_TYPE_BOOLEAN)) {
            stateKnown = stateKnown && !timedOut(error.take().get());
            continue;
        }
        collection.locked = g_variant_get_boolean(locked.get()) != FALSE;
        if (!*collection.locked)
            continue;
        anyLocked = true;
        const VariantPtr items =
            readProperty(wait, bus.get(), owner, collection.path,
                         "org.freedesktop.Secret.Collection", "Items", timeoutMs, error, stopped);
        if (stopped)
            return interrupted();
        error.take();
        collection.showsItems = items && g_variant_is_of_type(items.get(), G_VARIANT_TYPE("ao")) &&
                                g_variant_n_children(items.get()) > 0;
    }
    const auto failure = [&](const char *call, const GError *reason) {
        ReadResult failed{libsecretStatus(LibsecretOutcome::Failed, reason), {}, {}};
        if (timedOut(reason)) {
            failed.detail = QStringLiteral("The keyring service did not answer %1 within %2 ms; "
                                           "%3")
                                .arg(QLatin1String(call))
                                .arg(timeoutMs)
                                .arg(collectionsState(collections, stateKnown));
        }
        return failed;
    };

    if (anyLocked && !due())
        return interrupted();

    // No schema: any item with these attributes matches. While a collection is locked the
    // service may hold the answer until its user has answered its own unlock dialog: that wait
    // has no time limit, and a quit leaves the dialog alone.
    std::vector<std::string> readable;
    std::vector<std::string> locked;
    {
        GVariantBuilder table;
        g_variant_builder_init(&table, G_VARIANT_TYPE("a{ss}"));
        for (const auto &[name, value] : attributes)
            g_variant_builder_add(&table, "{ss}", name, value->constData());
        GVariant *arguments = g_variant_new("(a{ss})", &table);
        VariantPtr reply;
        if (!wait.run(
                [&](GCancellable *cancellable, GAsyncReadyCallback done, gpointer data) {
                    g_dbus_connection_call(bus.get(), owner, "/org/freedesktop/secrets",
                                           "org.freedesktop.Secret.Service", "SearchItems",
                                           arguments, G_VARIANT_TYPE("(aoao)"),
                                           G_DBUS_CALL_FLAGS_NONE, anyLocked ? G_MAXINT : timeoutMs,
                                           cancellable, done, data);
                },
                [&](GAsyncResult *result) {
                    reply.reset(g_dbus_connection_call_finish(bus.get(), result, error.out()));
                },
                anyLocked ? LibsecretWait::OnSignal::Leave : LibsecretWait::OnSignal::Cancel))
            return interrupted();
        if (!reply) {
            const ErrorPtr reason = error.take();
            return failure("SearchItems", reason.get());
        }
        gchar **unlockedPaths = nullptr;
        gchar **lockedPaths = nullptr;
        g_variant_get(reply.get(), "(^ao^ao)", &unlockedPaths, &lockedPaths);
        const StrvPtr ownUnlocked(unlockedPaths);
        const StrvPtr ownLocked(lockedPaths);
        readable = pathList(unlockedPaths);
        locked = pathList(lockedPaths);
    }
    if (!options.all) {
        if (!readable.empty()) {
            readable.resize(1);
            locked.clear();
        } else if (!locked.empty()) {
            locked.resize(1);
        }
    }

    // The unlock of a locked keyring waits for the user at its prompt. A termination signal ends
    // the wait but leaves the prompt alone (see LibsecretWait::OnSignal::Leave). What the user did
    // not unlock stays locked: refused.
    ErrorPtr unlockError;
    if (!locked.empty()) {
        if (!due())
            return interrupted();
        std::vector<const gchar *> lockedArray = pathArray(locked);
        gchar **unlockedPaths = nullptr;
        if (!wait.run(
                [&](GCancellable *cancellable, GAsyncReadyCallback done, gpointer data) {
                    secret_service_unlock_dbus_paths(service.get(), lockedArray.data(), cancellable,
                                                     done, data);
                },
                [&](GAsyncResult *result) {
                    secret_service_unlock_dbus_paths_finish(service.get(), result, &unlockedPaths,
                                                            error.out());
                },
                LibsecretWait::OnSignal::Leave))
            return interrupted();
        const StrvPtr ownUnlocked(unlockedPaths);
        unlockError = error.take();
        for (std::string &path : pathList(unlockedPaths)) {
            const auto at = std::find(locked.begin(), locked.end(), path);
            if (at != locked.end()) {
                locked.erase(at);
                readable.push_back(std::move(path));
            }
        }
    }

    // A collection that hides its items while locked could only be searched through its unlock,
    // which the search asked for: one that is still locked now was refused, whatever the search
    // returned (KeePassXC answers it with nothing once its unlock dialog is closed).
    size_t refused = 0;
    for (const Collection &collection : collections) {
        if (collection.locked != true || collection.showsItems ||
            holdsPathIn(readable, collection.path) || holdsPathIn(locked, collection.path))
            continue;
        bool stopped = false;
        const VariantPtr stillLocked =
            readProperty(wait, bus.get(), owner, collection.path,
                         "org.freedesktop.Secret.Collection", "Locked", timeoutMs, error, stopped);
        if (stopped)
            return interrupted();
        error.take();
        if (stillLocked && g_variant_is_of_type(stillLocked.get(), G_VARIANT_TYPE_BOOLEAN) &&
            g_variant_get_boolean(stillLocked.get()))
            ++refused;
    }

    // The accounts first: secrets are fetched last, once they are due.
    TablePtr secrets;
    ErrorPtr secretsError;
    std::vector<AccountReads::Outcome> accounts;
    if (!readable.empty()) {
        if (!wait.run(
                [&](GCancellable *cancellable, GAsyncReadyCallback done, gpointer data) {
                    AccountReads::start(bus.get(), owner, readable, timeoutMs, cancellable, done,
                                        data);
                },
                [&](GAsyncResult *result) { accounts = AccountReads::finish(result); }))
            return interrupted();
        if (!due())
            return interrupted();

        // Every secret in one call, decrypted with the session's key.
        std::vector<const gchar *> readableArray = pathArray(readable);
        if (!wait.run(
                [&](GCancellable *cancellable, GAsyncReadyCallback done, gpointer data) {
                    secret_service_get_secrets_for_dbus_paths(service.get(), readableArray.data(),
                                                              cancellable, done, data);
                },
                [&](GAsyncResult *result) {
                    secrets.reset(secret_service_get_secrets_for_dbus_paths_finish(
                        service.get(), result, error.out()));
                }))
            return interrupted();
        secretsError = error.take();
    }

    ReadResult read;
    read.items.reserve(readable.size() + locked.size() + refused);
    for (size_t i = 0; i < readable.size(); ++i) {
        SecretStore::Item &item = read.items.emplace_back();
        const auto *value = secrets ? static_cast<SecretValue *>(
                                          g_hash_table_lookup(secrets.get(), readable[i].c_str()))
                                    : nullptr;
        const GError *itemError = secretsError ? secretsError.get() : accounts[i].error.get();
        if (itemError != nullptr) {
            item.status = libsecretStatus(LibsecretOutcome::Failed, itemError);
            if (timedOut(itemError) && read.detail.isEmpty())
                read.detail =
                    failure(secretsError ? "GetSecrets" : "Properties.Get", itemError).detail;
        } else if (value == nullptr) {
            item.status = libsecretStatus(LibsecretOutcome::SecretMissing);
        } else {
            gsize length = 0;
            const gchar *bytes = secret_value_get(const_cast<SecretValue *>(value), &length);
            item.status = libsecretStatus(LibsecretOutcome::Done);
            item.account = std::move(accounts[i].account);
            item.secret = SecretBytes(bytes, static_cast<qsizetype>(length));
        }
    }
    for (size_t i = 0; i < locked.size(); ++i) {
        SecretStore::Item &item = read.items.emplace_back();
        item.status = unlockError ? libsecretStatus(LibsecretOutcome::Failed, unlockError.get())
                                  : libsecretStatus(LibsecretOutcome::StillLocked);
    }
    for (size_t i = 0; i < refused; ++i)
        read.items.emplace_back().status = libsecretStatus(LibsecretOutcome::StillLocked);
    return read;
}

bool isDBusError(const GError *error, GDBusError code)
{
    return g_error_matches(error, G_DBUS_ERROR, code);
}

bool isIOError(const GError *error, GIOErrorEnum code)
{
    return g_error_matches(error, G_IO_ERROR, code);
}

bool isSecretError(const GError *error, SecretError code)
{
    return g_error_matches(error, SECRET_ERROR, code);
}

} // namespace

void OwnServiceRelease::operator()(SecretService *service) const
{
    if (const gchar *session = secret_service_get_session_dbus_path(service)) {
        GDBusProxy *proxy = G_DBUS_PROXY(service);
        // No reply is awaited.
        g_dbus_connection_call(g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy),
                               session, "org.freedesktop.Secret.Session", "Close", nullptr, nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
    g_object_unref(service);
}

bool openOwnService(LibsecretWait &wait, OwnServicePtr &service, ErrorSlot &error)
{
    constexpr int Tries = 3;
    for (int tried = 1;; ++tried) {
        error.take();
        if (!wait.run(
                [](GCancellable *cancellable, GAsyncReadyCallback done, gpointer data) {
                    secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                        cancellable, done, data);
                },
                [&](GAsyncResult *result) {
                    service.reset(secret_service_open_finish(result, error.out()));
                }))
            return false;
        // Only an answer of the service itself is worth asking again: not a time-out, and not a
        // service that is not there.
        const bool refusedByTheService =
            !service && error.isSet() && g_dbus_error_is_remote_error(*error.out()) &&
            !g_error_matches(*error.out(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN);
        if (!refusedByTheService || tried == Tries)
            return true;
    }
}

KeychainStatus libsecretStatus(LibsecretOutcome outcome, const GError *error)
{
    switch (outcome) {
    case LibsecretOutcome::Done:
        return KeychainStatus::Success;
    case LibsecretOutcome::NoMoreItems:
        return KeychainStatus::ItemNotFound;
    case LibsecretOutcome::StillLocked:
        return KeychainStatus::UserCanceled;
    case LibsecretOutcome::SecretMissing:
        return KeychainStatus::DataNotAvailable;
    case LibsecretOutcome::InvalidArgument:
        return KeychainStatus::Param;
    case LibsecretOutcome::NoSessionBus:
        return KeychainStatus::NotAvailable;
    case LibsecretOutcome::Interrupted:
        return KeychainStatus::Interrupted;
    case LibsecretOutcome::Failed:
        break;
    }

    if (error == nullptr)
        return KeychainStatus::InternalComponent;
    // The read asked for the unlock of every locked item, so a locked item here is one whose
    // unlock the user refused or cancelled.
    if (isSecretError(error, SECRET_ERROR_IS_LOCKED) || isIOError(error, G_IO_ERROR_CANCELLED))
        return KeychainStatus::UserCanceled;
    if (isDBusError(error, G_DBUS_ERROR_ACCESS_DENIED) ||
        isDBusError(error, G_DBUS_ERROR_AUTH_FAILED) ||
        isIOError(error, G_IO_ERROR_PERMISSION_DENIED))
        return KeychainStatus::AuthFailed;
    if (isSecretError(error, SECRET_ERROR_NO_SUCH_OBJECT) ||
        isDBusError(error, G_DBUS_ERROR_UNKNOWN_OBJECT))
        return KeychainStatus::InvalidItemRef;
    // The Secret Service is not there, or the bus went away: no owner of org.freedesktop.secrets
    // and none to start, a connection that was refused or closed.
    if (isDBusError(error, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        isDBusError(error, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
        isDBusError(error, G_DBUS_ERROR_NO_SERVER) ||
        isDBusError(error, G_DBUS_ERROR_FILE_NOT_FOUND) ||
        isDBusError(error, G_DBUS_ERROR_BAD_ADDRESS) ||
        isDBusError(error, G_DBUS_ERROR_DISCONNECTED) ||
        isDBusError(error, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND) ||
        isDBusError(error, G_DBUS_ERROR_SPAWN_EXEC_FAILED) ||
        isIOError(error, G_IO_ERROR_NOT_FOUND) || isIOError(error, G_IO_ERROR_CLOSED) ||
        isIOError(error, G_IO_ERROR_CONNECTION_REFUSED) || isIOError(error, G_IO_ERROR_BROKEN_PIPE))
        return KeychainStatus::NotAvailable;
    return KeychainStatus::InternalComponent;
}

SecretStore::SearchResult LibsecretStore::search(const QByteArray &service)
{
    Control control;
    control.serviceTimeoutMs = m_serviceTimeoutMs;
    return search(service, control);
}

SecretStore::SearchResult LibsecretStore::search(const QByteArray &service, const Control &control)
{
    ReadResult read =
        readItems({{"service", &service}}, ReadOptions{.all = true, .control = control});
    return {read.status, std::move(read.items), std::move(read.detail)};
}

SecretStore::PasswordContent LibsecretStore::findGenericPassword(const QByteArray &service,
                                                                 const QByteArray &account)
{
    ReadOptions firstOnly;
    firstOnly.all = false;
    firstOnly.control.serviceTimeoutMs = m_serviceTimeoutMs;
    ReadResult read = readItems({{"service", &service}, {"account", &account}}, firstOnly);
    if (read.status != KeychainStatus::Success)
        return {read.status, {}};
    if (read.items.empty())
        return {libsecretStatus(LibsecretOutcome::NoMoreItems), {}};
    Item &item = read.items.front();
    return {item.status, std::move(item.secret)};
}

} // namespace keyhaven::keychain
