// The limits of each key, as Keyhaven applies them when it loads the key, against a private sshd
// on a loopback port that lets in only the agent's keys: destinations, a confirmation answered in
// Keyhaven's own dialog on the display, a lifetime.

#include "support/Keyring.h"
#include "support/ProgramSupport.h"
#include "support/SshKeys.h"
#include "support/TestSupport.h"
#include "support/XDisplay.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <unistd.h>

using namespace keyhaven;
using namespace Qt::StringLiterals;

namespace {

const QString ConfirmTitle = u"Confirm Use of SSH Key"_s;

QString userName()
{
    const passwd *entry = ::getpwuid(::getuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString();
}

QByteArray publicKey(const QString &key)
{
    QFile file(key + u".pub"_s);
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

} // namespace

class TestKeyLimits : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void destinations_data();
    void destinations();
    void confirmation_data();
    void confirmation();
    void lifetime();

private:
    QString path(const QString &name) const { return m_dir.filePath(name); }
    bool startSshd();
    // Starts `ssh` to the private sshd through Keyhaven's agent, offering only `key`, as the host
    // `alias` (the name its host key is known by).
    void startSsh(QProcess &ssh, const QString &key, const QString &alias = u"thishost"_s);
    static bool finished(QProcess &ssh) { return ssh.waitForFinished(60000); }

    QTemporaryDir m_dir;
    QProcess m_sshd;
    quint16 m_port = 0;
    QProcess m_keyhaven;
    qint32 m_agent = -1;
    QMap<QString, QJsonObject> m_limits;
};

void TestKeyLimits::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Keys: which limits each has is named by its name.
    struct Key
    {
        QString name;
        QJsonObject limits;
    };
    const QList<Key> keys = {
        {u"to-other"_s, {{u"destinations"_s, QJsonArray{u"otherhost"_s}}}},
        {u"to-this"_s, {{u"destinations"_s, QJsonArray{u"otherhost"_s, u"thishost"_s}}}},
        {u"confirm"_s, {{u"confirm"_s, true}}},
        {u"brief"_s, {{u"lifetime"_s, 2}}},
        {u"free"_s, {}},
    };
    QByteArray authorized;
    QJsonObject limits;
    for (const Key &key : keys) {
        const QString file = path(key.name);
        QVERIFY(test::makeKey(file, {u"ed25519"_s, u"pass "_s + key.name, u"kh-"_s + key.name}));
        QVERIFY(test::storePassphrase(file, (u"pass "_s + key.name).toUtf8()));
        authorized += publicKey(file) + '\n';
        if (!key.limits.isEmpty())
            limits.insert(file, key.limits);
    }
    QFile authorizedFile(path(u"authorized_keys"_s));
    QVERIFY(authorizedFile.open(QIODevice::WriteOnly));
    authorizedFile.write(authorized);
    authorizedFile.close();

    // The server's host key is known as "thishost"; "otherhost" is another machine.
    QVERIFY(run(u"/usr/bin/ssh-keygen"_s, {u"-q"_s, u"-t"_s, u"ed25519"_s, u"-N"_s, QString(),
                                           u"-f"_s, path(u"host_key"_s)}));
    QVERIFY(run(u"/usr/bin/ssh-keygen"_s, {u"-q"_s, u"-t"_s, u"ed25519"_s, u"-N"_s, QString(),
                                           u"-f"_s, path(u"other_host_key"_s)}));
    QVERIFY(QDir().mkpath(QDir::homePath() + u"/.ssh"_s));
    QFile knownHosts(QDir::homePath() + u"/.ssh/known_hosts"_s);
    QVERIFY(knownHosts.open(QIODevice::WriteOnly));
    knownHosts.write("thishost " + publicKey(path(u"host_key"_s)) + "\notherhost " +
                     publicKey(path(u"other_host_key"_s)) + '\n');
    knownHosts.close();
    QVERIFY(startSshd());

    const QString socket = path(u"agent.sock"_s);
    QVERIFY(test::configureAgent(socket, path(u"agent.env"_s)));
    QVERIFY(test::setProgramPreferences(
        {{u"KeyLimits"_s, QString::fromUtf8(QJsonDocument(limits).toJson(QJsonDocument::Compact))},
         {u"ConfirmTimeLimit"_s, 20}}));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(u"QT_QPA_PLATFORM"_s);
    m_keyhaven.setProcessEnvironment(environment);
    m_keyhaven.setProcessChannelMode(QProcess::ForwardedChannels);
    m_keyhaven.start(QStringLiteral(KEYHAVEN_EXECUTABLE), QStringList());
    QVERIFY(m_keyhaven.waitForStarted());
    m_agent = test::waitForAgentNamedIn(path(u"agent.env"_s)).value_or(-1);
    QVERIFY(m_agent > 0);
}

void TestKeyLimits::cleanupTestCase()
{
    test::endProgram(m_keyhaven);
    if (m_sshd.state() != QProcess::NotRunning) {
        m_sshd.terminate();
        if (!m_sshd.waitForFinished(10000)) {
            m_sshd.kill();
            m_sshd.waitForFinished();
        }
    }
    test::clearKeyring();
}

bool TestKeyLimits::startSshd()
{
    // A free loopback port, as the kernel hands one out.
    {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost))
            return false;
        m_port = probe.serverPort();
    }
    QFile config(path(u"sshd_config"_s));
    if (!config.open(QIODevice::WriteOnly))
        return false;
    config.write(QStringLiteral("ListenAddress 127.0.0.1:%1\n"
                                "HostKey %2\n"
                                "AuthorizedKeysFile %3\n"
                                "PidFile none\n"
                                "StrictModes no\n"
                                "UsePAM no\n"
                                "PasswordAuthentication no\n"
                                "KbdInteractiveAuthentication no\n"
                                "PubkeyAuthentication yes\n"
                                "PermitRootLogin prohibit-password\n"
                                "AllowUsers %4\n"
                                "LogLevel ERROR\n")
                     .arg(m_port)
                     .arg(path(u"host_key"_s), path(u"authorized_keys"_s), userName())
                     .toUtf8());
    config.close();
    const QStringList sshd{u"/usr/sbin/sshd"_s, u"-D"_s, u"-e"_s, u"-f"_s, config.fileName()};
    m_sshd.setProcessChannelMode(QProcess::ForwardedChannels);
    if (::geteuid() == 0 && !QFileInfo::exists(u"/run/sshd"_s)) {
        // sshd run by root wants its privilege-separation folder: a private one, in a mount
        // namespace of its own, so that nothing of the machine's changes.
        m_sshd.start(u"unshare"_s,
                     QStringList{u"-m"_s, u"--propagation"_s, u"private"_s, u"sh"_s, u"-c"_s,
                                 u"mount -t tmpfs tmpfs /run && mkdir -m 755 /run/sshd && "
                                 "exec \"$@\""_s,
                                 u"sh"_s} +
                         sshd);
    } else {
        m_sshd.start(sshd.first(), sshd.mid(1));
    }
    if (!m_sshd.waitForStarted())
        return false;
    return test::waitUntil([&] {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, m_port);
        return probe.waitForConnected(1000);
    });
}

void TestKeyLimits::startSsh(QProcess &ssh, const QString &key, const QString &alias)
{
    QProcessEnvironment environment;
    environment.insert(u"HOME"_s, QDir::homePath());
    ssh.setProcessEnvironment(environment);
    ssh.setStandardInputFile(QProcess::nullDevice());
    ssh.start(u"/usr/bin/ssh"_s,
              {u"-F"_s,
               u"/dev/null"_s,
               u"-o"_s,
               u"BatchMode=yes"_s,
               u"-o"_s,
               u"IdentityAgent="_s + path(u"agent.sock"_s),
               u"-o"_s,
               u"IdentityFile="_s + key + u".pub"_s,
               u"-o"_s,
               u"IdentitiesOnly=yes"_s,
               u"-o"_s,
               u"UserKnownHostsFile="_s + QDir::homePath() + u"/.ssh/known_hosts"_s,
               u"-o"_s,
               u"StrictHostKeyChecking=yes"_s,
               u"-o"_s,
               u"HostKeyAlias="_s + alias,
               u"-p"_s,
               QString::number(m_port),
               userName() + u"@127.0.0.1"_s,
               u"true"_s});
}

void TestKeyLimits::destinations_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("limited to another host") << u"to-other"_s << false;
    QTest::newRow("limited to this host among others") << u"to-this"_s << true;
    QTest::newRow("no limits") << u"free"_s << true;
}

void TestKeyLimits::destinations()
{
    QFETCH(QString, key);
    QFETCH(bool, accepted);
    QProcess ssh;
    startSsh(ssh, path(key));
    QVERIFY(finished(ssh));
    QCOMPARE(ssh.exitCode() == 0, accepted);
}

void TestKeyLimits::confirmation_data()
{
    QTest::addColumn<QString>("keys"); // what the user presses in the dialog
    QTest::addColumn<bool>("accepted");

    QTest::newRow("Return presses Deny") << u"Return"_s << false;
    QTest::newRow("Escape denies") << u"Escape"_s << false;
    QTest::newRow("Allow") << u"alt+a"_s << true;
}

void TestKeyLimits::confirmation()
{
    QFETCH(QString, keys);
    QFETCH(bool, accepted);
    test::XDisplay display;
    QVERIFY(display.isConnected());
    QProcess ssh;
    startSsh(ssh, path(u"confirm"_s));
    // The agent asks through Keyhaven's dialog, which names the key.
    QVERIFY(test::waitUntil([&] { return display.viewableWindowTitles().contains(ConfirmTitle); }));
    QProcess search;
    search.start(u"xdotool"_s, {u"search"_s, u"--name"_s, u"^"_s + ConfirmTitle + u"$"_s});
    QVERIFY(search.waitForFinished(20000));
    const QString window = QString::fromUtf8(search.readAllStandardOutput()).split(u'\n').first();
    QVERIFY(!window.isEmpty());
    QVERIFY(run(u"xdotool"_s, {u"windowfocus"_s, u"--sync"_s, window}));
    QVERIFY(run(u"xdotool"_s, {u"key"_s, u"--clearmodifiers"_s, keys}));
    QVERIFY(finished(ssh));
    QCOMPARE(ssh.exitCode() == 0, accepted);
    QVERIFY(
        test::waitUntil([&] { return !display.viewableWindowTitles().contains(ConfirmTitle); }));
}

void TestKeyLimits::lifetime()
{
    // Gone after its two seconds; the keys without a lifetime stay.
    QVERIFY(test::waitUntil(
        [&] { return !test::agentKeyComments(path(u"agent.sock"_s)).contains(u"kh-brief"_s); }));
    QVERIFY(test::agentKeyComments(path(u"agent.sock"_s)).contains(u"kh-free"_s));
}

QTEST_MAIN(TestKeyLimits)
#include "tst_keylimits.moc"
