// Once Keyhaven has loaded the keyring's keys, neither a passphrase nor a private key is left in
// its memory: a core file of the running program (gcore) is searched for every passphrase, as
// UTF-8 and as Qt's UTF-16, and for every key's private part. A string that the program does
// hold is found in the same core, so that the search is known to see what is there.

#include "support/Keyring.h"
#include "support/ProgramSupport.h"
#include "support/SshKeys.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// What is searched for: the secret cut into pieces of `size` bytes (its last piece its last
// `size` bytes), so that a part of it that was left behind is found too, as long as it is at
// least twice that long.
QList<QByteArray> piecesOf(const QByteArray &secret, qsizetype size)
{
    if (secret.size() <= size)
        return {secret};
    QList<QByteArray> pieces;
    for (qsizetype at = 0; at + size <= secret.size(); at += size)
        pieces << secret.mid(at, size);
    if (secret.size() % size != 0)
        pieces << secret.right(size);
    return pieces;
}

// The bytes of a text as a QString holds them (UTF-16, little-endian here).
QByteArray utf16(const QString &text)
{
    return QByteArray(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
}

// A big-endian length-prefixed field of an OpenSSH key blob, moving `at` past it.
std::optional<QByteArray> takeField(const QByteArray &blob, qsizetype &at)
{
    if (at + 4 > blob.size())
        return std::nullopt;
    const auto *length = reinterpret_cast<const unsigned char *>(blob.constData() + at);
    const qsizetype size =
        (qsizetype(length[0]) << 24) | (length[1] << 16) | (length[2] << 8) | length[3];
    if (size < 0 || at + 4 + size > blob.size())
        return std::nullopt;
    const QByteArray field = blob.mid(at + 4, size);
    at += 4 + size;
    return field;
}

// The secret half of an ed25519 key (its 32-byte seed), read from an unencrypted copy of the
// key that ssh-keygen makes.
std::optional<QByteArray> ed25519Seed(const QString &key, const QString &passphrase,
                                      const QString &scratch)
{
    QFile::remove(scratch);
    if (!QFile::copy(key, scratch) ||
        !QFile::setPermissions(scratch, QFile::ReadOwner | QFile::WriteOwner))
        return std::nullopt;
    QProcess keygen;
    // Without a terminal ssh-keygen reads the old passphrase, then the new one (none) twice, from
    // its input.
    QProcessEnvironment environment;
    environment.insert(u"PATH"_s, u"/usr/bin:/bin"_s);
    keygen.setProcessEnvironment(environment);
    keygen.setChildProcessModifier([] { ::setsid(); });
    keygen.start(u"/usr/bin/ssh-keygen"_s, {u"-q"_s, u"-p"_s, u"-f"_s, scratch});
    if (!keygen.waitForStarted())
        return std::nullopt;
    keygen.write(passphrase.toUtf8() + "\n\n\n");
    keygen.closeWriteChannel();
    if (!keygen.waitForFinished(60000) || keygen.exitCode() != 0)
        return std::nullopt;
    QFile file(scratch);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray armoured = file.readAll();
    file.remove();
    armoured.replace("-----BEGIN OPENSSH PRIVATE KEY-----", "");
    armoured.replace("-----END OPENSSH PRIVATE KEY-----", "");
    const QByteArray blob = QByteArray::fromBase64(armoured.simplified().replace(' ', ""));
    const QByteArray magic("openssh-key-v1\0", 15);
    if (!blob.startsWith(magic))
        return std::nullopt;
    qsizetype at = magic.size();
    // Cipher ("none"), KDF, its options, the number of keys, the public key, then the private
    // part: two check words, the key type, the public key and the private key, seed first.
    for (int skip = 0; skip < 3; ++skip) {
        if (!takeField(blob, at))
            return std::nullopt;
    }
    at += 4;
    if (!takeField(blob, at))
        return std::nullopt;
    const std::optional<QByteArray> section = takeField(blob, at);
    if (!section)
        return std::nullopt;
    qsizetype inner = 8;
    const std::optional<QByteArray> type = takeField(*section, inner);
    const std::optional<QByteArray> publicKey = takeField(*section, inner);
    const std::optional<QByteArray> privateKey = takeField(*section, inner);
    if (type != "ssh-ed25519" || !publicKey || !privateKey || privateKey->size() != 64)
        return std::nullopt;
    return privateKey->left(32);
}

// Which of the needles the file holds. Read a part at a time, skipping the holes of a sparse file
// (a core file of a program built with AddressSanitizer spans terabytes, nearly all of it holes);
// the parts overlap so that a needle across two of them is found too.
QList<bool> fileHolds(const QString &path, const QList<QByteArray> &needles, QString &error)
{
    QList<bool> found(needles.size(), false);
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = u"cannot open %1"_s.arg(path);
        return found;
    }
    qsizetype overlap = 0;
    for (const QByteArray &needle : needles)
        overlap = std::max(overlap, needle.size() - 1);
    constexpr qsizetype PartSize = 64 * 1024 * 1024;
    QByteArray part;
    off_t at = 0;
    for (;;) {
        const off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0)
            break; // ENXIO: nothing but holes from here on
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        for (off_t from = data; from < hole;) {
            const qsizetype size = qsizetype(std::min<off_t>(PartSize, hole - from));
            part.resize(size);
            if (::pread(fd, part.data(), size_t(size), from) != size) {
                error = u"cannot read %1"_s.arg(path);
                ::close(fd);
                return found;
            }
            for (qsizetype i = 0; i < needles.size(); ++i)
                found[i] = found[i] || part.contains(needles[i]);
            from += size == PartSize ? size - overlap : size;
        }
        at = hole;
    }
    ::close(fd);
    return found;
}

} // namespace

class TestKeyMemory : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void noKeyMaterialInMemoryAfterLoading();

private:
    QString ssh(const QString &name) const { return QDir::home().filePath(u".ssh/"_s + name); }

    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_instance;
};

void TestKeyMemory::initTestCase()
{
#ifdef __SANITIZE_ADDRESS__
    // Its shadow memory and allocator reservations would make a core file of tens of gigabytes;
    // the plain build's run of this test searches the program.
    QSKIP("a core file of a program built with AddressSanitizer is too large to search");
#endif
    QVERIFY(m_dir.isValid());
    QVERIFY(keyhaven::test::clearKeyring());
    QVERIFY(!QStandardPaths::findExecutable(u"gcore"_s).isEmpty());
    QVERIFY(!QStandardPaths::findExecutable(u"prlimit"_s).isEmpty());
}

void TestKeyMemory::cleanupTestCase()
{
    if (m_instance)
        keyhaven::test::endProgram(*m_instance);
    keyhaven::test::clearKeyring();
}

void TestKeyMemory::noKeyMaterialInMemoryAfterLoading()
{
    // Keys with passphrases of their own, in the keyring; several, so that they load at once.
    // Passphrases as people choose them, and longer ones: a copy of a short one that was left
    // behind soon goes under the next allocations of its size, while a long one's stays to be
    // found.
    QList<std::pair<QByteArray, QString>> secrets; // each piece, with what it is a part of
    QStringList comments;
    const int lengths[] = {24, 60, 120, 250};
    for (int i = 0; i < 4; ++i) {
        const QString name = u"id_memory_%1"_s.arg(i);
        QString passphrase;
        while (passphrase.size() < lengths[i])
            passphrase +=
                u"Mem-Secret-%1-%2-"_s.arg(i).arg(QRandomGenerator::global()->generate64(), 0, 16);
        passphrase.truncate(lengths[i]);
        QVERIFY(keyhaven::test::makeKey(ssh(name), {.passphrase = passphrase, .comment = name}));
        QVERIFY(keyhaven::test::storePassphrase(ssh(name), passphrase.toUtf8()));
        const std::optional<QByteArray> seed =
            ed25519Seed(ssh(name), passphrase, m_dir.filePath(u"scratch"_s));
        QVERIFY(seed);
        for (const QByteArray &piece : piecesOf(passphrase.toUtf8(), 32))
            secrets.append({piece, u"the passphrase of %1 (UTF-8)"_s.arg(name)});
        for (const QByteArray &piece : piecesOf(utf16(passphrase), 64))
            secrets.append({piece, u"the passphrase of %1 (UTF-16)"_s.arg(name)});
        secrets.append({*seed, u"the private key of %1"_s.arg(name)});
        comments << name;
    }
    const QString socket = m_dir.filePath(u"agent.sock"_s);
    const QString envFile = m_dir.filePath(u"agent.env"_s);
    QVERIFY(keyhaven::test::configureAgent(socket, envFile));

    // Keyhaven starts and loads them; it writes the environment file once the keys are in.
    const QByteArray marker = "Held-In-The-Environment-" + QByteArray::number(::getpid());
    m_instance = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"KEYHAVEN_TEST_MARKER"_s, QString::fromLatin1(marker));
    m_instance->setProcessEnvironment(environment);
    m_instance->start(QStringLiteral(KEYHAVEN_EXECUTABLE), QStringList());
    QVERIFY(m_instance->waitForStarted());
    QVERIFY(keyhaven::test::waitForAgentNamedIn(envFile));
    QCOMPARE(keyhaven::test::agentKeyComments(socket), comments);

    // A core file of the running program (a few hundred megabytes; one larger than 2 GiB, which
    // would fill the disk of a small machine, stops gcore).
    const QString corePrefix = m_dir.filePath(u"core"_s);
    QProcess gcore;
    gcore.setStandardOutputFile(QProcess::nullDevice());
    gcore.start(u"prlimit"_s, {u"--fsize=2147483648"_s, u"--"_s, u"gcore"_s, u"-o"_s, corePrefix,
                               QString::number(m_instance->processId())});
    QVERIFY(gcore.waitForFinished(120000));
    QCOMPARE(gcore.exitStatus(), QProcess::NormalExit);
    QCOMPARE(gcore.exitCode(), 0);
    const QString core = corePrefix + u'.' + QString::number(m_instance->processId());
    const auto removeCore = qScopeGuard([&core] { QFile::remove(core); });

    // What it holds is found: its agent's socket path (a QString) and its environment (UTF-8).
    QList<QByteArray> needles{utf16(socket), marker};
    for (const auto &[piece, what] : std::as_const(secrets))
        needles << piece;
    QString error;
    const QList<bool> found = fileHolds(core, needles, error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(found[0]);
    QVERIFY(found[1]);
    for (qsizetype i = 0; i < secrets.size(); ++i)
        QVERIFY2(!found[i + 2], qPrintable(u"found a part of "_s + secrets[i].second));
}

QTEST_GUILESS_MAIN(TestKeyMemory)
#include "tst_keymemory.moc"
