// GLib and libsecret before any Qt header.
#include <gio/gio.h>
#include <libsecret/secret.h>

#include "KeyTestSupport.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>

namespace keyhaven::test {

bool makeKey(const QString &path, const KeySpec &spec)
{
    if (!QDir().mkpath(QFileInfo(path).path()))
        return false;
    QFile::remove(path);
    QFile::remove(path + QStringLiteral(".pub"));
    QStringList arguments{QStringLiteral("-q"), QStringLiteral("-t"), spec.type,
                          QStringLiteral("-N"), spec.passphrase,      QStringLiteral("-C"),
                          spec.comment,         QStringLiteral("-f"), path};
    if (spec.type == QLatin1String("rsa"))
        arguments << QStringLiteral("-b") << QStringLiteral("2048");
    if (spec.pem)
        arguments << QStringLiteral("-m") << QStringLiteral("PEM");
    QProcess keygen;
    keygen.setStandardInputFile(QProcess::nullDevice());
    keygen.start(QStringLiteral("/usr/bin/ssh-keygen"), arguments);
    if (!keygen.waitForFinished(60000) || keygen.exitCode() != 0)
        return false;
    return spec.keepPublic || QFile::remove(path + QStringLiteral(".pub"));
}

QString fingerprintOf(const QString &path)
{
    QProcess keygen;
    keygen.setStandardInputFile(QProcess::nullDevice());
    keygen.start(QStringLiteral("/usr/bin/ssh-keygen"),
                 {QStringLiteral("-l"), QStringLiteral("-f"), path});
    if (!keygen.waitForFinished(30000) || keygen.exitCode() != 0)
        return QString();
    return QString::fromUtf8(keygen.readAllStandardOutput()).section(u' ', 1, 1);
}

QStringList agentComments(const QString &socket)
{
    QProcess list;
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("SSH_AUTH_SOCK"), socket);
    list.setProcessEnvironment(environment);
    list.start(QStringLiteral("/usr/bin/ssh-add"), {QStringLiteral("-l")});
    if (!list.waitForFinished(30000) || list.exitCode() > 1)
        return {QStringLiteral("<unreachable>")};
    QStringList comments;
    if (list.exitCode() == 1)
        return comments;
    // "256 SHA256:... comment (ED25519)"
    for (const QString &line :
         QString::fromUtf8(list.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(u' ');
        if (fields.size() >= 4)
            comments << fields.mid(2, fields.size() - 3).join(u' ');
    }
    comments.sort();
    return comments;
}

namespace {

GList *searchKeyItems(const char *account, int flags)
{
    GHashTable *attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char *>("service"), const_cast<char *>("ssh-agent"));
    if (account != nullptr)
        g_hash_table_insert(attributes, const_cast<char *>("account"), const_cast<char *>(account));
    GList *items = secret_service_search_sync(
        nullptr, nullptr, attributes, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | flags),
        nullptr, nullptr);
    g_hash_table_unref(attributes);
    return items;
}

} // namespace

QByteArrayList storedSecrets(const QString &account)
{
    const QByteArray accountBytes = account.toUtf8();
    GList *items = searchKeyItems(accountBytes.constData(), SECRET_SEARCH_LOAD_SECRETS);
    QByteArrayList secrets;
    for (GList *node = items; node != nullptr; node = node->next) {
        SecretValue *value = secret_item_get_secret(SECRET_ITEM(node->data));
        if (value == nullptr) {
            secrets << QByteArray("<unreadable>");
            continue;
        }
        gsize length = 0;
        const gchar *data = secret_value_get(value, &length);
        secrets << QByteArray(data, static_cast<qsizetype>(length));
        secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    std::sort(secrets.begin(), secrets.end());
    return secrets;
}

bool clearKeyring()
{
    GList *items = searchKeyItems(nullptr, SECRET_SEARCH_NONE);
    bool cleared = true;
    for (GList *node = items; node != nullptr; node = node->next)
        cleared = secret_item_delete_sync(SECRET_ITEM(node->data), nullptr, nullptr) && cleared;
    g_list_free_full(items, g_object_unref);
    return cleared;
}

TestAgent::TestAgent(const QString &socket) : m_agent(std::make_unique<agent::SSHAgent>(socket))
{
    m_agent->launch();
}

TestAgent::~TestAgent()
{
    m_agent->shutdown();
    m_agent->waitUntilEnded(std::chrono::seconds(5));
}

QList<pid_t> agentsWithSocketLike(const QString &part)
{
    QList<pid_t> pids;
    for (const ProcessInfo &process : allProcesses()) {
        if (process.command != "ssh-agent" || process.hasEnded())
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(process.pid));
        if (cmdline.open(QIODevice::ReadOnly) &&
            QString::fromUtf8(cmdline.readAll()).contains(part))
            pids << process.pid;
    }
    return pids;
}

} // namespace keyhaven::test
