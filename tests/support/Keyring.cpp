// GLib and libsecret before any Qt header.
#include <gio/gio.h>
#include <glib.h>
#include <libsecret/secret.h>

#include "Keyring.h"

#include <QProcess>
#include <QStringList>

#include <algorithm>

namespace keyhaven::test {
namespace {

// The attribute name and value that mark Keyhaven's items in the keyring.
const QString Service = QStringLiteral("service");
const QString SshAgent = QStringLiteral("ssh-agent");

// Each pair becomes two separate arguments, name then value, after the given ones and in order.
QStringList withAttributes(QStringList arguments, const Attributes &attributes)
{
    for (const auto &[name, value] : attributes)
        arguments << name << value;
    return arguments;
}

} // namespace

bool storeItem(const Attributes &attributes, const QByteArray &secret, const QString &label)
{
    // KWallet refuses about one session in 256, and each run of secret-tool asks for a new one
    // (Keyhaven asks again in the same case).
    QByteArray errors;
    // Up to three runs. A run is retried only when secret-tool's error names the invalid client
    // key size; any other error stops at once.
    for (int tries = 0; tries < 3; ++tries) {
        QProcess tool;
        tool.start(QStringLiteral("secret-tool"),
                   withAttributes({QStringLiteral("store"), QStringLiteral("--label=") + label},
                                  attributes));
        // Failing to start, timing out or crashing returns false at once, with no retry and no
        // warning.
        if (!tool.waitForStarted())
            return false;
        tool.write(secret);
        tool.closeWriteChannel();
        if (!tool.waitForFinished(30000) || tool.exitStatus() != QProcess::NormalExit)
            return false;
        if (tool.exitCode() == 0)
            return true;
        // Keeps the last run's error text for the warning below.
        errors = tool.readAllStandardError().trimmed();
        if (!errors.contains("Client public key size is invalid"))
            break;
    }
    qWarning("secret-tool store: %s", errors.constData());
    return false;
}

bool storePassphrase(const QString &keyPath, const QByteArray &passphrase)
{
    return storeItem({{Service, SshAgent}, {QStringLiteral("account"), keyPath}}, passphrase);
}

bool clearItems(const Attributes &attributes)
{
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"),
               withAttributes({QStringLiteral("clear")}, attributes));
    // True when secret-tool ended normally within 30 seconds; its exit code is not consulted.
    return tool.waitForFinished(30000) && tool.exitStatus() == QProcess::NormalExit;
}

bool clearKeyring()
{
    return clearItems({{Service, SshAgent}});
}

QList<KeyringItem> keyringItems(const Attributes &attributes)
{
    // The texts live as long as the table that points at them.
    QList<std::pair<QByteArray, QByteArray>> texts;
    // UTF-8 copies are made first because the hash table only borrows their pointers.
    for (const auto &[name, value] : attributes)
        texts.append({name.toUtf8(), value.toUtf8()});
    // No free functions are given, so the table owns neither keys nor values; it is unreffed right
    // after the search.
    GHashTable *table = g_hash_table_new(g_str_hash, g_str_equal);
    for (const auto &[name, value] : texts) {
        g_hash_table_insert(table, const_cast<char *>(name.constData()),
                            const_cast<char *>(value.constData()));
    }
    // SECRET_SEARCH_ALL returns every match, not just the first. LOAD_SECRETS lets
    // secret_item_get_secret return values without a separate load. A failed search leaves found
    // null, and the result is empty.
    GList *found = secret_service_search_sync(
        nullptr, nullptr, table,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        nullptr);
    g_hash_table_unref(table);
    QList<KeyringItem> items;
    for (GList *node = found; node != nullptr; node = node->next) {
        auto *secretItem = SECRET_ITEM(node->data);
        KeyringItem item;
        GHashTable *itemAttributes = secret_item_get_attributes(secretItem);
        // The schema stays empty when the item has no xdg:schema attribute.
        if (const auto *schema =
                static_cast<const char *>(g_hash_table_lookup(itemAttributes, "xdg:schema")))
            item.schema = QString::fromUtf8(schema);
        g_hash_table_unref(itemAttributes);
        gchar *label = secret_item_get_label(secretItem);
        item.label = QString::fromUtf8(label);
        g_free(label);
        // When no secret is loaded, item.secret stays empty, which callers treat as unreadable.
        if (SecretValue *value = secret_item_get_secret(secretItem)) {
            gsize length = 0;
            const gchar *data = secret_value_get(value, &length);
            item.secret = QByteArray(data, static_cast<qsizetype>(length));
            secret_value_unref(value);
        }
        items.append(item);
    }
    // Frees the list and drops the reference held for each item.
    g_list_free_full(found, g_object_unref);
    // Sorts by secret through KeyringItem's operator<; an item with no secret sorts before any
    // with one.
    std::sort(items.begin(), items.end());
    return items;
}

QByteArrayList storedSecrets(const QString &account)
{
    QByteArrayList secrets;
    for (const KeyringItem &item :
         keyringItems({{Service, SshAgent}, {QStringLiteral("account"), account}}))
        secrets << item.secret.value_or(QByteArrayLiteral("<unreadable>"));
    // Sorted again as bytes, so the order does not depend on the keyring's own order.
    std::sort(secrets.begin(), secrets.end());
    return secrets;
}

} // namespace keyhaven::test
