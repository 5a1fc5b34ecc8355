#include "KeyInventory.h"

#include "KeyTools.h"
#include "keychain/KeychainHandler.h"
#include "keychain/KeyringItems.h"
#include "platform/Files.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace keyhaven::keys {

namespace {

// The first line of a private key file in any of the formats ssh-keygen writes or reads:
// "-----BEGIN OPENSSH PRIVATE KEY-----", "-----BEGIN RSA PRIVATE KEY-----", PKCS#8, ...
bool startsWithPrivateKeyHeader(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = file.readLine(128).trimmed();
    return line.startsWith("-----BEGIN ") && line.endsWith("PRIVATE KEY-----");
}

// A field of the list: tabs, line feeds and backslashes written as escapes, so that each key
// stays one line of tab-separated fields; "-" for nothing.
QString field(const QString &text)
{
    if (text.isEmpty())
        return QStringLiteral("-");
    QString escaped;
    for (const QChar c : text) {
        if (c == u'\\')
            escaped += QStringLiteral("\\\\");
        else if (c == u'\t')
            escaped += QStringLiteral("\\t");
        else if (c == u'\n')
            escaped += QStringLiteral("\\n");
        else if (c == u'\r')
            escaped += QStringLiteral("\\r");
        else
            escaped += c;
    }
    return escaped;
}

} // namespace

std::optional<QString> certificateValidity(const QString &certificatePath)
{
    const ToolRun run =
        runTool(KeygenProgram, {QStringLiteral("-L"), QStringLiteral("-f"), certificatePath},
                QProcessEnvironment());
    if (!run.finished || run.exitCode != 0)
        return std::nullopt;
    // "        Valid: from 2026-01-01T00:00:00 to 2027-01-01T00:00:00", or "Valid: forever".
    for (const QByteArray &line : run.output.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.startsWith("Valid: "))
            return QString::fromUtf8(trimmed.mid(7));
    }
    return std::nullopt;
}

KeyInventory::KeyInventory(QString sshFolder, std::optional<QString> agentSocket,
                           QMap<QString, QString> loadErrors)
    : m_sshFolder(std::move(sshFolder)), m_agentSocket(std::move(agentSocket)),
      m_loadErrors(std::move(loadErrors))
{}

QString KeyInventory::userSshFolder()
{
    return platform::appendingPathComponent(platform::homeDirectory(), QStringLiteral(".ssh"));
}

QStringList KeyInventory::privateKeysInFolder() const
{
    const QDir folder(m_sshFolder);
    QStringList keys;
    const QStringList names = folder.entryList(QDir::Files | QDir::Hidden, QDir::Name);
    for (const QString &name : names) {
        if (name.endsWith(QLatin1String(".pub")))
            continue;
        const QString path = folder.filePath(name);
        // Only regular files are opened: a named pipe would keep the read waiting.
        if (!QFileInfo(path).isFile())
            continue;
        if (QFileInfo(path + QStringLiteral(".pub")).isFile() || startsWithPrivateKeyHeader(path))
            keys << path;
    }
    return keys;
}

KeyInventory::Result KeyInventory::collect() const
{
    Result result;
    QMap<QString, KeyFacts> byPath;
    for (const QString &path : privateKeysInFolder())
        byPath[path].path = path;

    const keychain::AccountList stored = keychain::listAccounts(KeyringService);
    if (stored.status == keychain::KeychainStatus::Success) {
        for (const QString &account : stored.accounts) {
            KeyFacts &facts = byPath[account];
            facts.path = account;
            facts.passphraseStored = true;
        }
    } else {
        result.keyringError =
            keychain::KeychainHandler::messageForStatus(stored.status)
                .value_or(QCoreApplication::translate("KeyInventory", "The keyring was not read."));
    }

    const std::optional<QStringList> held =
        m_agentSocket && !m_agentNotAnswering ? agentFingerprints(*m_agentSocket) : std::nullopt;
    for (KeyFacts &facts : byPath) {
        if (const std::optional<KeyFingerprint> key = fingerprintOfKey(facts.path)) {
            facts.type = key->type;
            facts.bits = key->bits;
            facts.comment = key->comment;
            facts.fingerprint = key->fingerprint;
            if (held)
                facts.inAgent = held->contains(key->fingerprint);
        }
        facts.agentNotAnswering = m_agentSocket && m_agentNotAnswering;
        facts.lastError = m_loadErrors.value(facts.path);
        facts.limits = m_limits.value(facts.path);
        const QString certificate = facts.path + QStringLiteral("-cert.pub");
        if (QFileInfo(certificate).isFile())
            facts.certificate = certificateValidity(certificate);
        result.keys.append(facts);
    }
    return result;
}

QString KeyInventory::format(const QList<KeyFacts> &keys)
{
    QString text;
    for (const KeyFacts &key : keys) {
        const QString inAgent = key.agentNotAnswering ? QStringLiteral("not-answering")
                                : !key.inAgent        ? QStringLiteral("-")
                                : *key.inAgent        ? QStringLiteral("loaded")
                                                      : QStringLiteral("not-loaded");
        const QStringList fields{
            field(key.path),
            field(key.type),
            key.bits > 0 ? QString::number(key.bits) : QStringLiteral("-"),
            field(key.comment),
            field(key.fingerprint),
            key.passphraseStored ? QStringLiteral("stored") : QStringLiteral("not-stored"),
            inAgent,
            field(key.lastError),
            key.limits.confirm ? QStringLiteral("confirm") : QStringLiteral("-"),
            key.limits.lifetimeSeconds ? QString::number(*key.limits.lifetimeSeconds)
                                       : QStringLiteral("-"),
            field(key.limits.destinations.join(u',')),
            field(key.certificate.value_or(QString()))};
        text += fields.join(u'\t') + u'\n';
    }
    return text;
}

} // namespace keyhaven::keys
