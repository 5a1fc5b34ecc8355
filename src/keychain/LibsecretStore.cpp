// GLib and libsecret come before any Qt header (Qt's keywords would break GLib's headers).
#include <gio/gio.h>
#include <glib.h>
#include <libsecret/secret.h>

#include "LibsecretStatus.h"
#include "LibsecretStore.h"
#include "LibsecretWait.h"

#include <memory>

namespace keyhaven::keychain {

namespace {

// Owners of GLib values.
struct GObjectUnref
{
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct GErrorFree
{
    void operator()(GError *error) const { g_error_free(error); }
};
struct GHashTableUnref
{
    void operator()(GHashTable *table) const { g_hash_table_unref(table); }
};
struct SecretValueUnref
{
    void operator()(SecretValue *value) const { secret_value_unref(value); }
};
struct GListFreeObjects
{
    void operator()(GList *list) const { g_list_free_full(list, g_object_unref); }
};

using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using ItemPtr = std::unique_ptr<SecretItem, GObjectUnref>;
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using TablePtr = std::unique_ptr<GHashTable, GHashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;
using ItemListPtr = std::unique_ptr<GList, GListFreeObjects>;

// A GError out-parameter that ends up owned.
class ErrorSlot
{
public:
    GError **out() { return &m_error; }
    ErrorPtr take() { return ErrorPtr(std::exchange(m_error, nullptr)); }
    ~ErrorSlot()
    {
        if (m_error != nullptr)
            g_error_free(m_error);
    }

private:
    GError *m_error = nullptr;
};

class LibsecretSearch final : public SecretStore::Search
{
public:
    explicit LibsecretSearch(ItemListPtr items) : m_items(std::move(items)), m_next(m_items.get())
    {}
    // The next item, with a reference of its own; null at the end.
    SecretItem *takeNext()
    {
        if (m_next == nullptr)
            return nullptr;
        auto *item = static_cast<SecretItem *>(g_object_ref(m_next->data));
        m_next = m_next->next;
        return item;
    }

private:
    ItemListPtr m_items;
    GList *m_next;
};

class LibsecretItem final : public SecretStore::Item
{
public:
    explicit LibsecretItem(ItemPtr item) : m_item(std::move(item)) {}
    SecretItem *get() const { return m_item.get(); }

private:
    ItemPtr m_item;
};

bool holdsNul(const QByteArray &name)
{
    return name.contains('\0');
}

// The items that have all the given attributes, whatever their schema, with the unlock of the
// locked ones asked for and the secrets of the unlocked ones loaded. `all`: every such item,
// else the first one only.
struct ItemsResult
{
    KeychainStatus status = status::Success;
    ItemListPtr items; // may be null (no item) on success
};

ItemsResult
searchItems(std::initializer_list<std::pair<const char *, const QByteArray *>> attributes, bool all)
{
    for (const auto &[name, value] : attributes) {
        if (holdsNul(*value))
            return {libsecretStatus(LibsecretOutcome::InvalidArgument), nullptr};
    }
    const KeychainStatus interrupted = libsecretStatus(LibsecretOutcome::Interrupted);
    LibsecretWait wait;

    // GLib's errors for a missing session bus are of every kind (no address, an address that
    // does not parse, nothing listening): whatever the reason, there is no bus. The connection is
    // held until the search has ended, so that libsecret uses it instead of opening another.
    std::unique_ptr<GDBusConnection, GObjectUnref> bus;
    ErrorSlot busError;
    if (!wait.run(
            [](GCancellable *cancellable, GAsyncReadyCallback done, gpointer data) {
                g_bus_get(G_BUS_TYPE_SESSION, cancellable, done, data);
            },
            [&](GAsyncResult *result) { bus.reset(g_bus_get_finish(result, busError.out())); }))
        return {interrupted, nullptr};
    if (!bus)
        return {libsecretStatus(LibsecretOutcome::NoSessionBus), nullptr};

    ErrorSlot error;
    // With a session opened here, a Secret Service that cannot open one fails the search now
    // rather than leaving every secret missing later.
    ServicePtr service;
    if (!wait.run(
            [](GCancellable *cancellable, GAsyncReadyCallback done, gpointer data) {
                secret_service_get(SECRET_SERVICE_OPEN_SESSION, cancellable, done, data);
            },
            [&](GAsyncResult *result) {
                service.reset(secret_service_get_finish(result, error.out()));
            }))
        return {interrupted, nullptr};
    if (!service) {
        const ErrorPtr reason = error.take();
        return {libsecretStatus(LibsecretOutcome::Failed, reason.get()), nullptr};
    }

    // No schema: libsecret adds no "xdg:schema" attribute, so any item with these attributes
    // matches.
    TablePtr table(g_hash_table_new(g_str_hash, g_str_equal));
    for (const auto &[name, value] : attributes)
        g_hash_table_insert(table.get(), const_cast<char *>(name),
                            const_cast<char *>(value->constData()));

    int flags = SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS;
    if (all)
        flags |= SECRET_SEARCH_ALL;
    // The unlock of a locked keyring waits for the user at its prompt. A termination signal ends
    // the wait but leaves the prompt alone (see LibsecretWait::OnSignal::Leave).
    ItemListPtr items;
    if (!wait.run(
            [&](GCancellable *cancellable, GAsyncReadyCallback done, gpointer data) {
                secret_service_search(service.get(), nullptr, table.get(),
                                      static_cast<SecretSearchFlags>(flags), cancellable, done,
                                      data);
            },
            [&](GAsyncResult *result) {
                items.reset(secret_service_search_finish(service.get(), result, error.out()));
            },
            LibsecretWait::OnSignal::Leave))
        return {interrupted, nullptr};
    if (const ErrorPtr reason = error.take())
        return {libsecretStatus(LibsecretOutcome::Failed, reason.get()), nullptr};
    return {status::Success, std::move(items)};
}

// The item's secret, as loaded by the search, or loaded now to learn why it is not there.
struct SecretResult
{
    KeychainStatus status = status::Success;
    SecretBytes bytes;
};

SecretResult readSecret(SecretItem *item)
{
    ValuePtr value(secret_item_get_secret(item));
    if (!value) {
        // The search loads no secret of a locked item and keeps quiet about a failed load: ask
        // once more, for the reason.
        LibsecretWait wait;
        bool loaded = false;
        ErrorSlot error;
        if (!wait.run(
                [item](GCancellable *cancellable, GAsyncReadyCallback done, gpointer data) {
                    secret_item_load_secret(item, cancellable, done, data);
                },
                [&](GAsyncResult *result) {
                    loaded = secret_item_load_secret_finish(item, result, error.out());
                }))
            return {libsecretStatus(LibsecretOutcome::Interrupted), {}};
        if (!loaded) {
            const ErrorPtr reason = error.take();
            return {libsecretStatus(LibsecretOutcome::Failed, reason.get()), {}};
        }
        value.reset(secret_item_get_secret(item));
    }
    if (!value) {
        return {libsecretStatus(secret_item_get_locked(item) ? LibsecretOutcome::StillLocked
                                                             : LibsecretOutcome::SecretMissing),
                {}};
    }
    gsize length = 0;
    const gchar *data = secret_value_get(value.get(), &length);
    return {libsecretStatus(LibsecretOutcome::Done),
            SecretBytes(data, static_cast<qsizetype>(length))};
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

KeychainStatus libsecretStatus(LibsecretOutcome outcome, const GError *error)
{
    switch (outcome) {
    case LibsecretOutcome::Done:
        return status::Success;
    case LibsecretOutcome::NoMoreItems:
        return status::ItemNotFound;
    case LibsecretOutcome::StillLocked:
        return status::UserCanceled;
    case LibsecretOutcome::SecretMissing:
        return status::DataNotAvailable;
    case LibsecretOutcome::InvalidArgument:
        return status::Param;
    case LibsecretOutcome::NoSessionBus:
        return status::NotAvailable;
    case LibsecretOutcome::Interrupted:
        return status::Interrupted;
    case LibsecretOutcome::Failed:
        break;
    }

    if (error == nullptr)
        return status::InternalComponent;
    // The search asked for the unlock of every locked item, so a locked item here is one whose
    // unlock the user refused or cancelled.
    if (isSecretError(error, SECRET_ERROR_IS_LOCKED) || isIOError(error, G_IO_ERROR_CANCELLED))
        return status::UserCanceled;
    if (isDBusError(error, G_DBUS_ERROR_ACCESS_DENIED) ||
        isDBusError(error, G_DBUS_ERROR_AUTH_FAILED) ||
        isIOError(error, G_IO_ERROR_PERMISSION_DENIED))
        return status::AuthFailed;
    if (isSecretError(error, SECRET_ERROR_NO_SUCH_OBJECT) ||
        isDBusError(error, G_DBUS_ERROR_UNKNOWN_OBJECT))
        return status::InvalidItemRef;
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
        return status::NotAvailable;
    return status::InternalComponent;
}

SecretStore::SearchResult LibsecretStore::createSearch(const QByteArray &service)
{
    ItemsResult found = searchItems({{"service", &service}}, true);
    if (found.status != status::Success)
        return {found.status, nullptr};
    return {status::Success, std::make_unique<LibsecretSearch>(std::move(found.items))};
}

SecretStore::NextResult LibsecretStore::copyNext(Search &search)
{
    SecretItem *item = static_cast<LibsecretSearch &>(search).takeNext();
    if (item == nullptr)
        return {libsecretStatus(LibsecretOutcome::NoMoreItems), nullptr};
    return {libsecretStatus(LibsecretOutcome::Done),
            std::make_unique<LibsecretItem>(ItemPtr(item))};
}

SecretStore::ItemContent LibsecretStore::copyAttributesAndData(Item &item)
{
    SecretItem *secretItem = static_cast<LibsecretItem &>(item).get();
    SecretResult secret = readSecret(secretItem);
    if (secret.status != status::Success)
        return {secret.status, std::nullopt, {}};

    ItemContent content;
    TablePtr attributes(secret_item_get_attributes(secretItem));
    if (attributes) {
        const auto *account =
            static_cast<const char *>(g_hash_table_lookup(attributes.get(), "account"));
        if (account != nullptr)
            content.account = QByteArray(account);
    }
    content.status = status::Success;
    content.secret = std::move(secret.bytes);
    return content;
}

SecretStore::PasswordContent LibsecretStore::findGenericPassword(const QByteArray &service,
                                                                 const QByteArray &account)
{
    ItemsResult found = searchItems({{"service", &service}, {"account", &account}}, false);
    if (found.status != status::Success)
        return {found.status, {}};
    if (!found.items)
        return {libsecretStatus(LibsecretOutcome::NoMoreItems), {}};
    SecretResult secret = readSecret(static_cast<SecretItem *>(found.items->data));
    return {secret.status, std::move(secret.bytes)};
}

} // namespace keyhaven::keychain
