// GLib and libsecret come before any Qt header (Qt's keywords would break GLib's headers).
#include <gio/gio.h>
#include <glib.h>
#include <libsecret/secret.h>

#include "posix/GLibOwners.h"

#include "KeyringItems.h"
#include "LibsecretService.h"
#include "LibsecretStatus.h"
#include "LibsecretWait.h"

#include <cstring>
#include <memory>

namespace keyhaven::keychain {

namespace {

struct SecretValueUnref
{
    void operator()(SecretValue *value) const { secret_value_unref(value); }
};
struct GListFreeObjects
{
    void operator()(GList *list) const { g_list_free_full(list, g_object_unref); }
};

using glib::ErrorPtr;
using glib::ErrorSlot;
using glib::TablePtr;
using BusPtr = glib::ObjectPtr<GDBusConnection>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;
using ItemListPtr = std::unique_ptr<GList, GListFreeObjects>;

// Items stored here: the two attributes the keychain store looks for. Searches with it match
// items of any schema (secret-tool's, a password manager's), as the keychain store does.
const SecretSchema *passphraseSchema()
{
    static const SecretSchema schema = [] {
        SecretSchema made{};
        made.name = "org.keyhaven.Keyhaven.SSHKeyPassphrase";
        made.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        made.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        made.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return made;
    }();
    return &schema;
}

// The attribute table of a search or a store; it holds copies of the values.
class Attributes
{
public:
    Attributes() : m_table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)) {}
    void insert(const char *name, const QByteArray &value)
    {
        g_hash_table_insert(m_table.get(), g_strdup(name), g_strdup(value.constData()));
    }
    GHashTable *get() const { return m_table.get(); }

private:
    TablePtr m_table;
};

bool holdsNul(const QByteArray &bytes)
{
    return bytes.contains('\0');
}

// The session bus and the Secret Service on it, held while the calls of one operation run.
struct Connection
{
    KeychainStatus status = KeychainStatus::Success;
    BusPtr bus;
    OwnServicePtr service; // this operation's own
};

Connection connectToService(LibsecretWait &wait)
{
    Connection connection;
    // Whatever GLib's reason for having no session bus (no address, nothing listening), there
    // is none. The connection is held so that libsecret uses it instead of opening another.
    ErrorSlot busError;
    if (!wait.run([](GCancellable *cancellable, GAsyncReadyCallback done,
                     gpointer data) { g_bus_get(G_BUS_TYPE_SESSION, cancellable, done, data); },
                  [&](GAsyncResult *result) {
                      connection.bus.reset(g_bus_get_finish(result, busError.out()));
                  })) {
        connection.status = KeychainStatus::Interrupted;
        return connection;
    }
    if (!connection.bus) {
        connection.status = libsecretStatus(LibsecretOutcome::NoSessionBus);
        return connection;
    }
    ErrorSlot error;
    if (!openOwnService(wait, connection.service, error)) {
        connection.status = KeychainStatus::Interrupted;
        return connection;
    }
    if (!connection.service) {
        const ErrorPtr reason = error.take();
        connection.status = libsecretStatus(LibsecretOutcome::Failed, reason.get());
    }
    return connection;
}

struct Found
{
    KeychainStatus status = KeychainStatus::Success;
    ItemListPtr items; // null: none
};

// Every item with these attributes, whatever its schema. A call that may bring up the keyring's
// unlock prompt is left, not cancelled, at a termination signal (LibsecretWait::OnSignal::Leave).
Found search(LibsecretWait &wait, SecretService *service, const Attributes &attributes, int flags)
{
    Found found;
    ErrorSlot error;
    const bool mayPrompt = (flags & SECRET_SEARCH_UNLOCK) != 0;
    if (!wait.run(
            [&](GCancellable *cancellable, GAsyncReadyCallback done, gpointer data) {
                secret_service_search(service, nullptr, attributes.get(),
                                      static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_ALL),
                                      cancellable, done, data);
            },
            [&](GAsyncResult *result) {
                found.items.reset(secret_service_search_finish(service, result, error.out()));
            },
            mayPrompt ? LibsecretWait::OnSignal::Leave : LibsecretWait::OnSignal::Cancel)) {
        found.status = KeychainStatus::Interrupted;
        return found;
    }
    if (const ErrorPtr reason = error.take())
        found.status = libsecretStatus(LibsecretOutcome::Failed, reason.get());
    return found;
}

KeychainStatus deleteItem(LibsecretWait &wait, SecretItem *item)
{
    bool deleted = false;
    ErrorSlot error;
    if (!wait.run([item](GCancellable *cancellable, GAsyncReadyCallback done,
                         gpointer data) { secret_item_delete(item, cancellable, done, data); },
                  [&](GAsyncResult *result) {
                      deleted = secret_item_delete_finish(item, result, error.out());
                  }))
        return KeychainStatus::Interrupted;
    if (deleted)
        return KeychainStatus::Success;
    const ErrorPtr reason = error.take();
    return libsecretStatus(LibsecretOutcome::Failed, reason.get());
}

// Whether the item's secret, as the search loaded it, is exactly these bytes.
bool holdsSecret(SecretItem *item, const QByteArray &secret)
{
    const ValuePtr value(secret_item_get_secret(item));
    if (!value)
        return false;
    gsize length = 0;
    const gchar *data = secret_value_get(value.get(), &length);
    return length == static_cast<gsize>(secret.size()) &&
           (length == 0 || std::memcmp(data, secret.constData(), length) == 0);
}

Attributes keyAttributes(const QByteArray &service, const QByteArray &account)
{
    Attributes attributes;
    attributes.insert("service", service);
    attributes.insert("account", account);
    return attributes;
}

} // namespace

QString passphraseItemLabel(const QString &account)
{
    return QStringLiteral("SSH key passphrase for %1").arg(account);
}

namespace {

AccountList listAccountsWith(LibsecretWait &wait, const QString &service)
{
    const QByteArray serviceBytes = service.toUtf8();
    if (holdsNul(serviceBytes))
        return {libsecretStatus(LibsecretOutcome::InvalidArgument), {}};
    const Connection connection = connectToService(wait);
    if (connection.status != KeychainStatus::Success)
        return {connection.status, {}};
    Attributes attributes;
    attributes.insert("service", serviceBytes);
    const Found found = search(wait, connection.service.get(), attributes, SECRET_SEARCH_NONE);
    if (found.status != KeychainStatus::Success)
        return {found.status, {}};

    AccountList list;
    for (GList *node = found.items.get(); node != nullptr; node = node->next) {
        const TablePtr itemAttributes(secret_item_get_attributes(SECRET_ITEM(node->data)));
        if (!itemAttributes)
            continue;
        const auto *account =
            static_cast<const char *>(g_hash_table_lookup(itemAttributes.get(), "account"));
        // D-Bus strings are UTF-8.
        if (account != nullptr && !list.accounts.contains(QString::fromUtf8(account)))
            list.accounts.append(QString::fromUtf8(account));
    }
    list.accounts.sort();
    return list;
}

KeychainStatus storePassphraseWith(LibsecretWait &wait, const QString &service,
                                   const QString &account, const QByteArray &passphrase)
{
    const QByteArray serviceBytes = service.toUtf8();
    const QByteArray accountBytes = account.toUtf8();
    if (holdsNul(serviceBytes) || holdsNul(accountBytes) || holdsNul(passphrase))
        return libsecretStatus(LibsecretOutcome::InvalidArgument);
    const Connection connection = connectToService(wait);
    if (connection.status != KeychainStatus::Success)
        return connection.status;

    const Attributes attributes = keyAttributes(serviceBytes, accountBytes);
    const QByteArray label = passphraseItemLabel(account).toUtf8();
    bool stored = false;
    ErrorSlot error;
    // The default collection may be locked: libsecret asks for its unlock, and the prompt is
    // left up at a termination signal. libsecret copies the passphrase into memory of its own,
    // which it wipes.
    const ValuePtr secret(
        secret_value_new(passphrase.constData(), passphrase.size(), "text/plain"));
    if (!wait.run(
            [&](GCancellable *cancellable, GAsyncReadyCallback done, gpointer data) {
                secret_service_store(connection.service.get(), passphraseSchema(), attributes.get(),
                                     SECRET_COLLECTION_DEFAULT, label.constData(), secret.get(),
                                     cancellable, done, data);
            },
            [&](GAsyncResult *result) {
                stored = secret_service_store_finish(connection.service.get(), result, error.out());
            },
            LibsecretWait::OnSignal::Leave))
        return KeychainStatus::Interrupted;
    if (!stored) {
        const ErrorPtr reason = error.take();
        return libsecretStatus(LibsecretOutcome::Failed, reason.get());
    }

    // Items of other schemas (secret-tool's) are not replaced by the store: those that hold
    // another passphrase go, so that the keychain store cannot pick a stale one.
    const Found found = search(wait, connection.service.get(), attributes,
                               SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
    if (found.status != KeychainStatus::Success)
        return found.status;
    for (GList *node = found.items.get(); node != nullptr; node = node->next) {
        auto *item = SECRET_ITEM(node->data);
        if (holdsSecret(item, passphrase))
            continue;
        if (secret_item_get_locked(item))
            return libsecretStatus(LibsecretOutcome::StillLocked);
        if (const KeychainStatus deleted = deleteItem(wait, item);
            deleted != KeychainStatus::Success)
            return deleted;
    }
    return KeychainStatus::Success;
}

ClearResult clearPassphrasesWith(LibsecretWait &wait, const QString &service,
                                 const QString &account)
{
    const QByteArray serviceBytes = service.toUtf8();
    const QByteArray accountBytes = account.toUtf8();
    if (holdsNul(serviceBytes) || holdsNul(accountBytes))
        return {libsecretStatus(LibsecretOutcome::InvalidArgument), 0};
    const Connection connection = connectToService(wait);
    if (connection.status != KeychainStatus::Success)
        return {connection.status, 0};
    // Locked items are unlocked first: libsecret's own clear would pass over them in silence.
    const Found found = search(wait, connection.service.get(),
                               keyAttributes(serviceBytes, accountBytes), SECRET_SEARCH_UNLOCK);
    if (found.status != KeychainStatus::Success)
        return {found.status, 0};
    ClearResult result;
    for (GList *node = found.items.get(); node != nullptr; node = node->next) {
        auto *item = SECRET_ITEM(node->data);
        if (secret_item_get_locked(item)) {
            result.status = libsecretStatus(LibsecretOutcome::StillLocked);
            continue;
        }
        const KeychainStatus deleted = deleteItem(wait, item);
        if (deleted == KeychainStatus::Success)
            ++result.removed;
        else if (result.status == KeychainStatus::Success)
            result.status = deleted;
        if (deleted == KeychainStatus::Interrupted)
            break;
    }
    return result;
}

} // namespace

AccountList listAccounts(const QString &service)
{
    LibsecretWait wait;
    return listAccountsWith(wait, service);
}

KeychainStatus storePassphrase(const QString &service, const QString &account,
                               const QByteArray &passphrase)
{
    LibsecretWait wait;
    return storePassphraseWith(wait, service, account, passphrase);
}

ClearResult clearPassphrases(const QString &service, const QString &account)
{
    LibsecretWait wait;
    return clearPassphrasesWith(wait, service, account);
}

} // namespace keyhaven::keychain
