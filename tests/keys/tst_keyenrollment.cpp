// Adding a key's passphrase to the keyring once the key has taken it, and forgetting a key: real
// keys, the real ssh-add and ssh-agent, the fixture's keyring.

#include "KeyTestSupport.h"
#include "keys/KeyEnrollment.h"
#include "keys/Passphrase.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using keyhaven::keys::KeyEnrollment;
using keyhaven::keys::Passphrase;
using keyhaven::test::agentKeyComments;
using keyhaven::test::storedSecrets;
using namespace Qt::StringLiterals;

namespace {

enum class Agent { Running, None };

} // namespace

Q_DECLARE_METATYPE(Agent)

class TestKeyEnrollment : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void add_data();
    void add();
    void addReplacesAStalePassphrase();
    void privateAgentLeavesNothingBehind();
    void forget_data();
    void forget();

private:
    QString key(const QString &name) const { return m_dir.filePath(name); }

    QTemporaryDir m_dir;
    std::unique_ptr<keyhaven::test::TestAgent> m_agent;
};

void TestKeyEnrollment::initTestCase()
{
    QVERIFY(m_dir.isValid());
    using keyhaven::test::KeyOptions;
    QVERIFY(keyhaven::test::makeKey(key(u"id_ed25519"_s),
                                    {u"ed25519"_s, u"correct horse"_s, u"kh-ed25519"_s}));
    QVERIFY(keyhaven::test::makeKey(key(u"id_plain"_s), {u"ed25519"_s, QString(), u"kh-plain"_s}));
    QVERIFY(keyhaven::test::makeKey(key(u"with space/id ü"_s),
                                    {u"ed25519"_s, u"pässwörd €"_s, u"kh-unicode"_s}));
    QVERIFY(keyhaven::test::makeKey(key(u"id_pem"_s),
                                    {u"rsa"_s, u"pem pass phrase"_s, u"kh-pem"_s, false, true}));
    const QByteArray fifo = QFile::encodeName(key(u"fifo"_s));
    QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    // ssh-add would read the certificate beside the key, and wait on the pipe.
    QVERIFY(keyhaven::test::makeKey(key(u"id_pipe_cert"_s), {u"ed25519"_s, {}, u"kh-pipe"_s}));
    const QByteArray certificate = QFile::encodeName(key(u"id_pipe_cert-cert.pub"_s));
    QCOMPARE(::mkfifo(certificate.constData(), 0600), 0);
    m_agent = std::make_unique<keyhaven::test::TestAgent>(key(u"agent.sock"_s));
    QVERIFY(m_agent->isRunning());
}

void TestKeyEnrollment::init()
{
    QVERIFY(keyhaven::test::clearKeyring());
    QVERIFY(m_agent->removeAllKeys());
}

void TestKeyEnrollment::cleanupTestCase()
{
    m_agent.reset();
    keyhaven::test::clearKeyring();
}

void TestKeyEnrollment::add_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("passphrase");
    QTest::addColumn<Agent>("agent");
    QTest::addColumn<QString>("message"); // empty: added; %1: the key's path
    QTest::addColumn<QString>("comment"); // what the running agent then holds

    const QString bad = u"Bad passphrase"_s;
    QTest::newRow("right passphrase, into the running agent")
        << u"id_ed25519"_s << u"correct horse"_s << Agent::Running << QString() << u"kh-ed25519"_s;
    QTest::newRow("right passphrase, no agent")
        << u"id_ed25519"_s << u"correct horse"_s << Agent::None << QString() << QString();
    QTest::newRow("non-ASCII passphrase and path")
        << u"with space/id ü"_s << u"pässwörd €"_s << Agent::Running << QString()
        << u"kh-unicode"_s;
    QTest::newRow("old PEM format")
        << u"id_pem"_s << u"pem pass phrase"_s << Agent::None << QString() << QString();
    QTest::newRow("key without a passphrase")
        << u"id_plain"_s << QString() << Agent::Running << QString() << u"kh-plain"_s;
    QTest::newRow("wrong passphrase, running agent")
        << u"id_ed25519"_s << u"Correct horse"_s << Agent::Running << bad << QString();
    QTest::newRow("wrong passphrase, no agent")
        << u"id_ed25519"_s << u"Correct horse"_s << Agent::None << bad << QString();
    QTest::newRow("empty passphrase for a key that has one")
        << u"id_ed25519"_s << QString() << Agent::Running << bad << QString();
    QTest::newRow("wrong passphrase, old PEM format")
        << u"id_pem"_s << u"pem pass"_s << Agent::Running << bad << QString();
    QTest::newRow("no such key file")
        << u"missing"_s << u"x"_s << Agent::Running
        << u"Attempt to add key \"%1\" using ssh-add failed with exit code 1:\n%1: No such file "
           u"or directory\n"_s
        << QString();
    QTest::newRow("a named pipe")
        << u"fifo"_s << u"x"_s << Agent::None
        << u"Attempt to add key \"%1\" refused: it is not a regular file."_s << QString();
    QTest::newRow("a named pipe as its certificate")
        << u"id_pipe_cert"_s << QString() << Agent::Running
        << u"Attempt to add key \"%1\" refused: \"%1-cert.pub\" is not a regular file."_s
        << QString();
    QTest::newRow("a passphrase with a line break")
        << u"id_ed25519"_s << u"correct horse\nmore"_s << Agent::Running
        << u"The passphrase holds a line break or a NUL character."_s << QString();
}

void TestKeyEnrollment::add()
{
    QFETCH(QString, name);
    QFETCH(QString, passphrase);
    QFETCH(Agent, agent);
    QFETCH(QString, message);
    QFETCH(QString, comment);

    const QString path = key(name);
    const KeyEnrollment enrollment(agent == Agent::Running ? std::optional(m_agent->socket())
                                                           : std::nullopt);
    const auto result = enrollment.add(path, Passphrase(passphrase));
    QCOMPARE(result.message, message.contains(u"%1"_s) ? message.arg(path) : message);
    QCOMPARE(result.ok, message.isEmpty());
    QCOMPARE(result.badPassphrase, message == u"Bad passphrase"_s);
    QCOMPARE(storedSecrets(path),
             result.ok ? QByteArrayList{passphrase.toUtf8()} : QByteArrayList());
    QCOMPARE(agentKeyComments(m_agent->socket()),
             comment.isEmpty() ? QStringList() : QStringList{comment});
}

void TestKeyEnrollment::addReplacesAStalePassphrase()
{
    const QString path = key(u"id_ed25519"_s);
    // As a user stores it by hand, mistyped.
    QVERIFY(keyhaven::test::storePassphrase(path, "correct hrose"));
    const auto result = KeyEnrollment(m_agent->socket()).add(path, Passphrase(u"correct horse"_s));
    QVERIFY2(result.ok, qPrintable(result.message));
    QCOMPARE(storedSecrets(path), QByteArrayList{"correct horse"});
}

void TestKeyEnrollment::privateAgentLeavesNothingBehind()
{
    const QStringList before = QDir::temp().entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    for (const QString &passphrase : {u"correct horse"_s, u"wrong"_s}) {
        KeyEnrollment(std::nullopt).add(key(u"id_ed25519"_s), Passphrase(passphrase));
        // The private agent is a child of ours, ended and reaped.
        QCOMPARE(keyhaven::test::childrenOf(::getpid(), "ssh-agent"), QList<pid_t>());
        QCOMPARE(QDir::temp().entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
    }
}

void TestKeyEnrollment::forget_data()
{
    QTest::addColumn<bool>("stored");
    QTest::addColumn<bool>("loaded");
    QTest::addColumn<Agent>("agent");
    QTest::addColumn<bool>("ok");

    QTest::newRow("stored and loaded") << true << true << Agent::Running << true;
    QTest::newRow("stored, not loaded") << true << false << Agent::Running << true;
    QTest::newRow("loaded only") << false << true << Agent::Running << true;
    QTest::newRow("stored, no agent") << true << false << Agent::None << true;
    QTest::newRow("nothing to forget") << false << false << Agent::Running << false;
}

void TestKeyEnrollment::forget()
{
    QFETCH(bool, stored);
    QFETCH(bool, loaded);
    QFETCH(Agent, agent);
    QFETCH(bool, ok);

    const QString path = key(u"id_ed25519"_s);
    const QString other = key(u"id_plain"_s);
    const KeyEnrollment withAgent(m_agent->socket());
    QVERIFY(withAgent.add(other, Passphrase()).ok);
    if (loaded)
        QVERIFY(withAgent.add(path, Passphrase(u"correct horse"_s)).ok);
    if (!stored)
        QVERIFY(keyhaven::test::clearItems({{u"service"_s, u"ssh-agent"_s}, {u"account"_s, path}}));
    else if (!loaded)
        QVERIFY(KeyEnrollment(std::nullopt).add(path, Passphrase(u"correct horse"_s)).ok);

    const KeyEnrollment enrollment(agent == Agent::Running ? std::optional(m_agent->socket())
                                                           : std::nullopt);
    const auto result = enrollment.forget(path);
    QCOMPARE(result.ok, ok);
    if (!ok) {
        QCOMPARE(result.message, u"The keyring holds no passphrase of \"%1\", and the agent does "
                                 u"not hold the key."_s.arg(path));
    }
    QCOMPARE(storedSecrets(path), QByteArrayList());
    QCOMPARE(agentKeyComments(m_agent->socket()), QStringList{u"kh-plain"_s});
    // The other key is left alone.
    QCOMPARE(storedSecrets(other), QByteArrayList{QByteArray()});
}

QTEST_GUILESS_MAIN(TestKeyEnrollment)
#include "tst_keyenrollment.moc"
