#include "KeyInventory.h"

#include "KeyTools.h"
#include "keychain/KeychainHandler.h"
#include "keychain/KeyringItems.h"
#include "platform/Files.h"
#include "posix/RegularFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

namespace keyhaven::keys {

namespace {

bool isRegularFile(const QString &path)
{
    return posix::pathKind(QFile::encodeName(path).constData()) == posix::PathKind::Regular;
}

// The first line of a private key file in any of the formats ssh-keygen writes or reads:
// "-----BEGIN OPENSSH PRIVATE KEY-----", "-----BEGIN RSA PRIVATE KEY-----", PKCS#8, ... (not a
// certificate's "-----BEGIN CERTIFICATE-----"). Only a regular file is opened: a named pipe would
// keep the read waiting.
bool startsWithPrivateKeyHeader(const QString &path)
{
    posix::UniqueFd opened = posix::openRegularFile(QFile::encodeName(path).constData());
    QFile file;
    if (!opened.isValid() ||
        !file.open(opened.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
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

QString keyringProblem(keychain::KeychainStatus status)
{
    using keychain::KeychainStatus;
    switch (status) {
    case KeychainStatus::NoSuchAttribute:
    case KeychainStatus::NoDefaultKeychain:
    case KeychainStatus::DataNotAvailable:
    case KeychainStatus::AuthFailed:
    case KeychainStatus::UserCanceled:
        // The keychain store's own messages for these are words alone.
        return keychain::KeychainHandler::messageForStatus(status).value_or(QString());
    case KeychainStatus::NotAvailable:
        return QCoreApplication::translate(
            "KeyInventory",
            "No keyring answers: there is no session bus, or no Secret Service on it.");
    case KeychainStatus::InvalidItemRef:
        return QCoreApplication::translate("KeyInventory",
                                           "A keyring item went away while it was read.");
    case KeychainStatus::Param:
        return QCoreApplication::translate("KeyInventory",
                                           "The keyring cannot take this key path.");
    case KeychainStatus::Interrupted:
        return QCoreApplication::translate("KeyInventory",
                                           "Keyhaven is quitting: the keyring was left as it was.");
    case KeychainStatus::ItemNotFound:
        return QCoreApplication::translate("KeyInventory", "The keyring holds no such item.");
    case KeychainStatus::Success:
    case KeychainStatus::InternalComponent:
        break;
    }
    return QCoreApplication::translate(
        "KeyInventory", "The keyring failed: its service reported an error, or did not answer "
                        "in time.");
}

std::optional<QString> certificateValidity(const QString &certificatePath)
{
    // As the key's facts: ssh-keygen reads the regular file opened here, never a path.
    const posix::UniqueFd certificate =
        posix::openRegularFile(QFile::encodeName(certificatePath).constData());
    if (!certificate.isValid())
        return std::nullopt;
    const ToolRun run = runTool(
        KeygenProgram, {QStringLiteral("-L"), QStringLiteral("-f"), QStringLiteral("/dev/stdin")},
        QProcessEnvironment(), ToolTimeLimit, certificate.get());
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
    // Regular files only (links to them included): named pipes, devices and sockets are "system"
    // entries, which are not asked for.
    const QStringList names = folder.entryList(QDir::Files | QDir::Hidden, QDir::Name);
    for (const QString &name : names) {
        if (name.endsWith(QLatin1String(".pub")))
            continue;
        const QString path = folder.filePath(name);
        if (isRegularFile(path + QStringLiteral(".pub")) || startsWithPrivateKeyHeader(path))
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
        result.keyringError = keyringProblem(stored.status);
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
        if (isRegularFile(certificate))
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
