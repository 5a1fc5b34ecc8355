// The keys that Keyhaven knows, with their facts: the keyring's accounts and the private keys of a
// ~/.ssh folder, read with the real ssh-keygen, asked of a real agent.

#include "KeyTestSupport.h"
#include "keys/KeyEnrollment.h"
#include "keys/KeyInventory.h"
#include "keys/Passphrase.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using keyhaven::keys::KeyFacts;
using keyhaven::keys::KeyInventory;
using namespace Qt::StringLiterals;

Q_DECLARE_METATYPE(KeyFacts)

namespace {

// One entry of a folder that is scanned: what it is, and for a link what it points to.
struct Entry
{
    enum Kind {
        Key,    // a key pair made by ssh-keygen (the file and its ".pub")
        PemKey, // a key in the old PEM format, without ".pub": ssh-keygen looks for one
        Text,   // a file holding `target`
        Fifo,   // a named pipe: whoever opens it to read waits for a writer
        Folder, // a directory
        Link,   // a symbolic link to `target`
    };
    QString name;
    Kind kind;
    QString target;
};
using Entries = QList<Entry>;

bool makeEntry(const QString &folder, const Entry &entry)
{
    const QString path = QDir(folder).filePath(entry.name);
    switch (entry.kind) {
    case Entry::Key:
        return keyhaven::test::makeKey(path, {u"ed25519"_s, QString(), entry.name});
    case Entry::PemKey:
        return keyhaven::test::makeKey(path, {u"rsa"_s, QString(), entry.name, false, true});
    case Entry::Text: {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(entry.target.toUtf8()) >= 0;
    }
    case Entry::Fifo:
        return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
    case Entry::Folder:
        return QDir().mkpath(path);
    case Entry::Link:
        return QFile::link(entry.target, path);
    }
    return false;
}

} // namespace

Q_DECLARE_METATYPE(Entries)

class TestKeyInventory : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void findsPrivateKeysInTheFolder();
    void scanOfAFolder_data();
    void scanOfAFolder();
    void factsOfEachKey_data();
    void factsOfEachKey();
    void withoutAgentNothingIsSaidOfIt();
    void certificatesAndSecurityKeys();
    void listHasOneLineOfTwelveFieldsPerKey_data();
    void listHasOneLineOfTwelveFieldsPerKey();

private:
    QString ssh(const QString &name) const { return m_dir.filePath(u".ssh/"_s + name); }
    const KeyFacts *find(const KeyInventory::Result &result, const QString &path) const;

    QTemporaryDir m_dir;
    std::unique_ptr<keyhaven::test::TestAgent> m_agent;
    KeyInventory::Result m_collected;
};

void TestKeyInventory::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(keyhaven::test::clearKeyring());
    using keyhaven::test::makeKey;
    QVERIFY(makeKey(ssh(u"id_ed25519"_s), {u"ed25519"_s, u"pass one"_s, u"me@laptop"_s}));
    QVERIFY(makeKey(ssh(u"id_rsa"_s), {u"rsa"_s, QString(), u"kh-rsa"_s}));
    // Only its header says what it is; encrypted, it keeps its comment to itself.
    QVERIFY(makeKey(ssh(u"id_ecdsa"_s), {u"ecdsa"_s, u"pass three"_s, u"hidden"_s, false}));
    // Encrypted in the old format, without its ".pub": nothing can be read of it.
    QVERIFY(makeKey(ssh(u"legacy"_s), {u"rsa"_s, u"pass four"_s, u"kh-legacy"_s, false, true}));
    // No header (say, a key in another format), but a ".pub" beside it.
    QVERIFY(makeKey(ssh(u"deploy"_s), {u"ed25519"_s, QString(), u"kh-deploy"_s}));
    QFile deploy(ssh(u"deploy"_s));
    QVERIFY(deploy.open(QIODevice::WriteOnly | QIODevice::Truncate));
    deploy.write("not a header\n");
    deploy.close();
    // What else lives in ~/.ssh.
    for (const QString &name : {u"config"_s, u"known_hosts"_s, u"authorized_keys"_s}) {
        QFile file(ssh(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("Host *\n");
    }
    QVERIFY(QFile::copy(ssh(u"id_rsa.pub"_s), ssh(u"orphan.pub"_s)));
    QVERIFY(QDir().mkpath(ssh(u"sockets"_s)));
    QCOMPARE(::mkfifo(QFile::encodeName(ssh(u"fifo"_s)).constData(), 0600), 0);

    // The keyring: two keys of the folder and one elsewhere; one of another service.
    using keyhaven::keys::KeyEnrollment;
    using keyhaven::keys::Passphrase;
    QVERIFY(KeyEnrollment(std::nullopt).add(ssh(u"id_ed25519"_s), Passphrase(u"pass one"_s)).ok);
    QVERIFY(keyhaven::test::storePassphrase(ssh(u"legacy"_s), "pass four"));
    QVERIFY(keyhaven::test::storePassphrase(u"/elsewhere/id_gone"_s, "x"));
    QVERIFY(keyhaven::test::storeItem(
        {{u"service"_s, u"not-ssh"_s}, {u"account"_s, u"/elsewhere/other"_s}}, "x"));

    // The agent holds one key of the folder.
    m_agent = std::make_unique<keyhaven::test::TestAgent>(m_dir.filePath(u"agent.sock"_s));
    QVERIFY(m_agent->isRunning());
    QVERIFY(m_agent->agent().addKey(ssh(u"id_rsa"_s), QString()));

    const KeyInventory inventory(m_dir.filePath(u".ssh"_s), m_agent->socket(),
                                 {{u"/elsewhere/id_gone"_s, u"no such file"_s}});
    m_collected = inventory.collect();
}

void TestKeyInventory::cleanupTestCase()
{
    m_agent.reset();
    keyhaven::test::clearKeyring();
    keyhaven::test::clearItems({{u"service"_s, u"not-ssh"_s}});
}

const KeyFacts *TestKeyInventory::find(const KeyInventory::Result &result,
                                       const QString &path) const
{
    for (const KeyFacts &facts : result.keys) {
        if (facts.path == path)
            return &facts;
    }
    return nullptr;
}

void TestKeyInventory::findsPrivateKeysInTheFolder()
{
    const KeyInventory inventory(m_dir.filePath(u".ssh"_s), std::nullopt, {});
    QCOMPARE(inventory.privateKeysInFolder(),
             (QStringList{ssh(u"deploy"_s), ssh(u"id_ecdsa"_s), ssh(u"id_ed25519"_s),
                          ssh(u"id_rsa"_s), ssh(u"legacy"_s)}));
    // A folder that is not there has none.
    QCOMPARE(KeyInventory(m_dir.filePath(u"none"_s), std::nullopt, {}).privateKeysInFolder(),
             QStringList());
}

void TestKeyInventory::scanOfAFolder_data()
{
    QTest::addColumn<Entries>("entries");
    QTest::addColumn<QStringList>("keys");     // the names listed as keys, sorted
    QTest::addColumn<QStringList>("readable"); // of those, the ones whose facts are read
    QTest::addColumn<int>("boundMs");          // the scan's time bound; 0: none

    const QString certificate = u"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"_s;
    QTest::newRow("a certificate and other -----BEGIN files are not keys")
        << Entries{{u"id_ed25519"_s, Entry::Key, {}},
                   {u"server.pem"_s, Entry::Text, certificate},
                   {u"ca.crt"_s, Entry::Text, certificate},
                   {u"notes.asc"_s, Entry::Text, u"-----BEGIN PGP MESSAGE-----\n"_s},
                   {u"dh.pem"_s, Entry::Text, u"-----BEGIN DH PARAMETERS-----\n"_s},
                   {u"public.pem"_s, Entry::Text, u"-----BEGIN PUBLIC KEY-----\n"_s}}
        << QStringList{u"id_ed25519"_s} << QStringList{u"id_ed25519"_s} << 0;
    QTest::newRow("hidden key files are keys")
        << Entries{{u".hidden"_s, Entry::Key, {}}, {u".hidden_pem"_s, Entry::PemKey, {}}}
        << QStringList{u".hidden"_s, u".hidden_pem"_s}
        << QStringList{u".hidden"_s, u".hidden_pem"_s} << 0;
    // Each named pipe that a tool opened would hold it for its whole time limit.
    QTest::newRow("hostile entries, quickly")
        << Entries{{u"id_ok"_s, Entry::Key, {}},
                   {u"fifo_key"_s, Entry::Fifo, {}},
                   {u"fifo_key.pub"_s, Entry::Text, u"ssh-ed25519 AAAA fifo\n"_s},
                   {u"pem_key"_s, Entry::PemKey, {}},
                   {u"pem_key.pub"_s, Entry::Fifo, {}},
                   {u"new_key"_s, Entry::Key, {}},
                   {u"new_key.pub"_s, Entry::Fifo, {}},
                   {u"link_ok"_s, Entry::Link, u"id_ok"_s},
                   {u"link_to_fifo"_s, Entry::Link, u"fifo_key"_s},
                   {u"link_to_device"_s, Entry::Link, u"/dev/zero"_s},
                   {u"dangling"_s, Entry::Link, u"nowhere"_s},
                   {u"dir_key"_s, Entry::Folder, {}},
                   {u"dir_key.pub"_s, Entry::Text, u"ssh-ed25519 AAAA dir\n"_s}}
        << QStringList{u"id_ok"_s, u"link_ok"_s, u"new_key"_s, u"pem_key"_s}
        << QStringList{u"id_ok"_s, u"link_ok"_s, u"new_key"_s, u"pem_key"_s} << 3000;
}

void TestKeyInventory::scanOfAFolder()
{
    QFETCH(Entries, entries);
    QFETCH(QStringList, keys);
    QFETCH(QStringList, readable);
    QFETCH(int, boundMs);
    const QTemporaryDir rowDir(m_dir.filePath(u"scan-XXXXXX"_s));
    QVERIFY(rowDir.isValid());
    const QString folder = rowDir.path();
    // In order: new_key.pub is made as the key's, then replaced by a named pipe.
    for (const Entry &entry : entries) {
        QFile::remove(QDir(folder).filePath(entry.name));
        QVERIFY2(makeEntry(folder, entry), qPrintable(entry.name));
    }

    QElapsedTimer scan;
    scan.start();
    const KeyInventory::Result result = KeyInventory(folder, m_agent->socket(), {}).collect();
    const qint64 tookMs = scan.elapsed();
    if (boundMs > 0)
        QVERIFY2(tookMs < boundMs, qPrintable(u"the scan took %1 ms"_s.arg(tookMs)));

    QStringList listed;
    QStringList read;
    for (const KeyFacts &facts : result.keys) {
        if (!facts.path.startsWith(folder + u'/'))
            continue; // the keyring's own
        const QString name = facts.path.mid(folder.size() + 1);
        listed << name;
        if (!facts.fingerprint.isEmpty())
            read << name;
    }
    QCOMPARE(listed, keys);
    QCOMPARE(read, readable);
}

void TestKeyInventory::factsOfEachKey_data()
{
    QTest::addColumn<QString>("path"); // %1: the test's ~/.ssh
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("bits");
    QTest::addColumn<QString>("comment");
    QTest::addColumn<bool>("stored");
    QTest::addColumn<QVariant>("inAgent"); // invalid: none
    QTest::addColumn<QString>("lastError");

    QTest::newRow("stored, not loaded") << u"%1/id_ed25519"_s << u"ED25519"_s << 256
                                        << u"me@laptop"_s << true << QVariant(false) << QString();
    QTest::newRow("loaded, not stored") << u"%1/id_rsa"_s << u"RSA"_s << 2048 << u"kh-rsa"_s
                                        << false << QVariant(true) << QString();
    QTest::newRow("encrypted, no .pub") << u"%1/id_ecdsa"_s << u"ECDSA"_s << 256 << QString()
                                        << false << QVariant(false) << QString();
    QTest::newRow("old format, nothing readable")
        << u"%1/legacy"_s << QString() << 0 << QString() << true << QVariant() << QString();
    QTest::newRow("no header, a .pub") << u"%1/deploy"_s << u"ED25519"_s << 256 << u"kh-deploy"_s
                                       << false << QVariant(false) << QString();
    QTest::newRow("in the keyring only, with an error")
        << u"/elsewhere/id_gone"_s << QString() << 0 << QString() << true << QVariant()
        << u"no such file"_s;
}

void TestKeyInventory::factsOfEachKey()
{
    QFETCH(QString, path);
    QFETCH(QString, type);
    QFETCH(int, bits);
    QFETCH(QString, comment);
    QFETCH(bool, stored);
    QFETCH(QVariant, inAgent);
    QFETCH(QString, lastError);

    QCOMPARE(m_collected.keyringError, std::nullopt);
    QCOMPARE(m_collected.keys.size(), 6);
    const QString keyPath = path.contains(u"%1"_s) ? path.arg(m_dir.filePath(u".ssh"_s)) : path;
    const QString publicKey = keyPath + u".pub"_s;
    const KeyFacts *facts = find(m_collected, keyPath);
    QVERIFY2(facts != nullptr, qPrintable(keyPath));
    QCOMPARE(facts->type, type);
    QCOMPARE(facts->bits, bits);
    QCOMPARE(facts->comment, comment);
    QCOMPARE(facts->fingerprint, bits == 0 ? QString()
                                 : QFile::exists(publicKey)
                                     ? keyhaven::test::fingerprintOf(publicKey)
                                     : keyhaven::test::fingerprintOf(keyPath));
    QCOMPARE(facts->passphraseStored, stored);
    QCOMPARE(facts->inAgent.has_value(), inAgent.isValid());
    if (inAgent.isValid())
        QCOMPARE(*facts->inAgent, inAgent.toBool());
    QCOMPARE(facts->lastError, lastError);
}

void TestKeyInventory::withoutAgentNothingIsSaidOfIt()
{
    const KeyInventory::Result result =
        KeyInventory(m_dir.filePath(u".ssh"_s), std::nullopt, {}).collect();
    QCOMPARE(result.keys.size(), 6);
    for (const KeyFacts &facts : result.keys)
        QCOMPARE(facts.inAgent, std::nullopt);
    // An agent that is gone is not asked either.
    const KeyInventory::Result gone =
        KeyInventory(m_dir.filePath(u".ssh"_s), m_dir.filePath(u"no-agent.sock"_s), {}).collect();
    for (const KeyFacts &facts : gone.keys)
        QCOMPARE(facts.inAgent, std::nullopt);
}

void TestKeyInventory::certificatesAndSecurityKeys()
{
    const QString folder = m_dir.filePath(u"certs"_s);
    using keyhaven::test::makeKey;
    // A key with a certificate beside it, signed by a CA of the test's own for a year.
    QVERIFY(makeKey(folder + u"/id_user"_s, {u"ed25519"_s, QString(), u"kh-user"_s}));
    QVERIFY(makeKey(folder + u"/ca"_s, {u"ed25519"_s, QString(), u"kh-ca"_s}));
    QProcess sign;
    sign.setStandardInputFile(QProcess::nullDevice());
    sign.start(u"/usr/bin/ssh-keygen"_s,
               {u"-q"_s, u"-s"_s, folder + u"/ca"_s, u"-I"_s, u"kh-id"_s, u"-n"_s, u"me"_s, u"-V"_s,
                u"20260101:20270101"_s, folder + u"/id_user.pub"_s});
    QVERIFY(sign.waitForFinished(60000) && sign.exitCode() == 0);
    // A security key's public half (sk-ssh-ed25519@openssh.com), made without the device; its
    // private file is only a handle that the device opens.
    const auto sshString = [](const QByteArray &bytes) {
        const quint32 size = static_cast<quint32>(bytes.size());
        QByteArray out;
        out.append(char(size >> 24))
            .append(char(size >> 16))
            .append(char(size >> 8))
            .append(char(size));
        return out + bytes;
    };
    const QByteArray blob = sshString("sk-ssh-ed25519@openssh.com") +
                            sshString(QByteArray(32, '\x42')) + sshString("ssh:");
    QFile skPublic(folder + u"/id_sk.pub"_s);
    QVERIFY(skPublic.open(QIODevice::WriteOnly));
    skPublic.write("sk-ssh-ed25519@openssh.com " + blob.toBase64() + " kh-sk\n");
    skPublic.close();
    QFile skPrivate(folder + u"/id_sk"_s);
    QVERIFY(skPrivate.open(QIODevice::WriteOnly));
    skPrivate.write("-----BEGIN OPENSSH PRIVATE KEY-----\n");
    skPrivate.close();

    KeyInventory inventory(folder, std::nullopt, {});
    inventory.setKeyLimits({{folder + u"/id_sk"_s, {true, std::nullopt, {}}}});
    const KeyInventory::Result result = inventory.collect();
    const KeyFacts *user = find(result, folder + u"/id_user"_s);
    QVERIFY(user);
    QCOMPARE(user->certificate, u"from 2026-01-01T00:00:00 to 2027-01-01T00:00:00"_s);
    QCOMPARE(user->limits, keyhaven::agent::KeyLimits());
    const KeyFacts *ca = find(result, folder + u"/ca"_s);
    QVERIFY(ca);
    QCOMPARE(ca->certificate, std::nullopt);
    const KeyFacts *sk = find(result, folder + u"/id_sk"_s);
    QVERIFY(sk);
    QCOMPARE(sk->type, u"ED25519-SK"_s);
    QCOMPARE(sk->comment, u"kh-sk"_s);
    QVERIFY(sk->limits.confirm);
}

void TestKeyInventory::listHasOneLineOfTwelveFieldsPerKey_data()
{
    QTest::addColumn<KeyFacts>("facts");
    QTest::addColumn<QString>("line");

    QTest::newRow("everything known")
        << KeyFacts{u"/k/id"_s, u"ED25519"_s, 256, u"me@host"_s, u"SHA256:abc"_s,
                    true,       true,         {},  {},           std::nullopt}
        << u"/k/id\tED25519\t256\tme@host\tSHA256:abc\tstored\tloaded\t-\t-\t-\t-\t-\n"_s;
    QTest::newRow("nothing known")
        << KeyFacts{u"/k/x"_s, {}, 0, {}, {}, false, std::nullopt, {}, {}, std::nullopt}
        << u"/k/x\t-\t-\t-\t-\tnot-stored\t-\t-\t-\t-\t-\t-\n"_s;
    QTest::newRow("not loaded, a message of two lines")
        << KeyFacts{u"/k/id"_s,
                    u"RSA"_s,
                    2048,
                    u"a\tb"_s,
                    u"SHA256:x"_s,
                    true,
                    false,
                    u"Attempt failed:\nBad\\thing"_s,
                    {},
                    std::nullopt}
        << u"/k/id\tRSA\t2048\ta\\tb\tSHA256:x\tstored\tnot-loaded\tAttempt failed:\\nBad\\\\thing\t-\t-\t-\t-\n"_s;
    QTest::newRow("a path with blanks and a line feed")
        << KeyFacts{u"/k/my key\nx"_s, {}, 0, {}, {}, true, std::nullopt, {}, {}, std::nullopt}
        << u"/k/my key\\nx\t-\t-\t-\t-\tstored\t-\t-\t-\t-\t-\t-\n"_s;
    // The limits and the certificate come after the fields that were there before them.
    QTest::newRow("limits and a certificate")
        << KeyFacts{u"/k/id"_s,
                    u"ED25519-SK"_s,
                    256,
                    u"c"_s,
                    u"SHA256:y"_s,
                    true,
                    true,
                    {},
                    {true, 60, {u"a"_s, u"me@b"_s, u"a>c"_s}},
                    u"from 2026-01-01T00:00:00 to 2027-01-01T00:00:00"_s}
        << u"/k/id\tED25519-SK\t256\tc\tSHA256:y\tstored\tloaded\t-\tconfirm\t60\ta,me@b,a>c\t"
           "from 2026-01-01T00:00:00 to 2027-01-01T00:00:00\n"_s;
    // Nobody can ask a stopped agent what it holds: the list says so, for every key.
    KeyFacts stopped{u"/k/id"_s, u"ED25519"_s, 256, u"c"_s, u"SHA256:z"_s,
                     true,       std::nullopt, {},  {},     std::nullopt};
    stopped.agentNotAnswering = true;
    QTest::newRow("agent not answering")
        << stopped << u"/k/id\tED25519\t256\tc\tSHA256:z\tstored\tnot-answering\t-\t-\t-\t-\t-\n"_s;
    QTest::newRow("a lifetime alone")
        << KeyFacts{u"/k/id"_s,        {},          0, {}, {}, true, std::nullopt, {},
                    {false, 3600, {}}, std::nullopt}
        << u"/k/id\t-\t-\t-\t-\tstored\t-\t-\t-\t3600\t-\t-\n"_s;
}

void TestKeyInventory::listHasOneLineOfTwelveFieldsPerKey()
{
    QFETCH(KeyFacts, facts);
    QFETCH(QString, line);
    QCOMPARE(KeyInventory::format({facts}), line);
    QCOMPARE(KeyInventory::format({facts, facts}), line + line);
}

QTEST_GUILESS_MAIN(TestKeyInventory)
#include "tst_keyinventory.moc"
