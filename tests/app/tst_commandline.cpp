// The command line of the real program: --help and --version touch nothing; wrong usage exits
// with 2; --add-key, --forget-key and --list-keys act through a running Keyhaven (its agent gets
// the key at once) or on the keyring alone; the passphrase comes from a terminal without echo or
// from standard input; --preferences opens the window of a running Keyhaven or of a new one.

#include "keys/KeyTestSupport.h"
#include "session/SessionBus.h"
#include "support/ProgramSupport.h"
#include "support/TestSupport.h"
#include "support/XDisplay.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

using keyhaven::test::agentKeyComments;
using keyhaven::test::storedSecrets;
using Run = keyhaven::test::CommandRun;
using namespace Qt::StringLiterals;

namespace {

// Every entry below the folder, with its size and time of change, so that a test can see that
// nothing was made, changed or removed.
QStringList treeOf(const QString &folder)
{
    QStringList entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        entries << u"%1 %2 %3"_s.arg(info.filePath())
                       .arg(info.size())
                       .arg(info.lastModified().toMSecsSinceEpoch());
    }
    entries.sort();
    return entries;
}

} // namespace

class TestCommandLine : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void helpAndVersionTouchNothing_data();
    void helpAndVersionTouchNothing();
    void wrongUsageExitsWithTwo_data();
    void wrongUsageExitsWithTwo();
    void wordsInTheUsersLanguage_data();
    void wordsInTheUsersLanguage();
    void keyOptions_data();
    void keyOptions();
    void keyLimits_data();
    void keyLimits();
    void requestsThroughKeyhavenEndWithTheirAnswerOnly();
    void passphraseFromATerminalIsNotEchoed_data();
    void passphraseFromATerminalIsNotEchoed();
    void withoutSessionBusTheKeyringIsNotReached();
    void closedStandardInputIsSaidSo();
    void addKeySaysWhetherTheAgentHoldsTheKey_data();
    void addKeySaysWhetherTheAgentHoldsTheKey();
    void runningKeyhavenAnswersWhileAKeyIsChecked();
    void preferencesOpensTheWindow_data();
    void preferencesOpensTheWindow();

private:
    Run run(const QStringList &arguments, const QByteArray &input = {},
            const std::optional<QProcessEnvironment> &environment = std::nullopt);
    // Starts the session's Keyhaven and waits until it answers on the bus with its agent.
    // Starts Keyhaven and waits until its start is over; `withAgent` false: its agent cannot
    // start (a socket path in a folder that does not exist), and it runs without one.
    bool startInstance(const QStringList &arguments = {}, bool withAgent = true);
    static QString ssh(const QString &name) { return QDir::home().filePath(u".ssh/"_s + name); }

    QString m_socket;
    std::unique_ptr<QProcess> m_instance;
};

void TestCommandLine::initTestCase()
{
    using keyhaven::test::makeKey;
    QVERIFY(makeKey(ssh(u"id_ed25519"_s), {u"ed25519"_s, u"correct horse"_s, u"kh-ed25519"_s}));
    QVERIFY(makeKey(ssh(u"id_plain"_s), {u"ed25519"_s, QString(), u"kh-plain"_s}));
    m_socket = QDir::home().filePath(u"agent.sock"_s);
    QVERIFY(keyhaven::test::setProgramPreferences({{u"SocketPath"_s, m_socket}}));
}

void TestCommandLine::init()
{
    QVERIFY(keyhaven::test::clearKeyring());
    // No limits left by an earlier test.
    QVERIFY(keyhaven::test::setProgramPreferences(
        {{u"SocketPath"_s, m_socket}, {u"KeyLimits"_s, QVariant()}}));
}

void TestCommandLine::cleanup()
{
    if (m_instance) {
        keyhaven::test::endProgram(*m_instance);
        m_instance.reset();
    }
    QVERIFY(keyhaven::test::waitUntil(
        [this] { return keyhaven::test::agentsServing(m_socket).isEmpty(); }));
}

Run TestCommandLine::run(const QStringList &arguments, const QByteArray &input,
                         const std::optional<QProcessEnvironment> &environment)
{
    return keyhaven::test::runCommand(QStringLiteral(KEYHAVEN_EXECUTABLE), arguments, input,
                                      environment);
}

bool TestCommandLine::startInstance(const QStringList &arguments, bool withAgent)
{
    if (!withAgent && !keyhaven::test::setProgramPreferences(
                          {{u"SocketPath"_s, QDir::home().filePath(u"missing/agent.sock"_s)}}))
        return false;
    m_instance = std::make_unique<QProcess>();
    m_instance->setProgram(QStringLiteral(KEYHAVEN_EXECUTABLE));
    m_instance->setArguments(arguments);
    m_instance->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (!withAgent) {
        // Without a display the alert about its agent answers itself: on one, it would wait for
        // the user, and meanwhile Keyhaven would take no key request.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(u"DISPLAY"_s);
        environment.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        m_instance->setProcessEnvironment(environment);
    }
    m_instance->start();
    if (!m_instance->waitForStarted())
        return false;
    using keyhaven::session::RunningInstance;
    // Once it answers a request, its start (agent and keys) is over: it takes none before.
    return keyhaven::test::waitUntil([this, withAgent] {
        return RunningInstance::find() == RunningInstance::State::Running &&
               keyhaven::test::agentsServing(m_socket).isEmpty() != withAgent &&
               RunningInstance::listKeys().ok();
    });
}

void TestCommandLine::helpAndVersionTouchNothing_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("firstLine");

    const QByteArray usage = "Usage: keyhaven [--preferences]";
    const QByteArray version = "Keyhaven 1.0.0 (v7)";
    QTest::newRow("--help") << QStringList{u"--help"_s} << usage;
    QTest::newRow("-h") << QStringList{u"-h"_s} << usage;
    QTest::newRow("--version") << QStringList{u"--version"_s} << version;
    QTest::newRow("--help beside another option")
        << QStringList{u"--add-key"_s, u"/k"_s, u"--help"_s} << usage;
    // Qt's own options are Qt's: they are no wrong usage.
    QTest::newRow("--version beside Qt's options")
        << QStringList{u"-platform"_s, u"offscreen"_s, u"--version"_s, u"-reverse"_s,
                       u"--session=1234"_s}
        << version;
}

void TestCommandLine::helpAndVersionTouchNothing()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, firstLine);
    // No bus, no display, no agent: nothing to reach, and the home must stay as it is.
    QProcessEnvironment bare;
    for (const char *name : {"HOME", "PATH", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                             "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"})
        bare.insert(QString::fromLatin1(name), qEnvironmentVariable(name));
    const QStringList before = treeOf(QDir::homePath());

    const Run result = run(arguments, {}, bare);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.errors, QByteArray());
    QCOMPARE(result.output.left(result.output.indexOf('\n')), firstLine);
    QCOMPARE(treeOf(QDir::homePath()), before);
    QCOMPARE(keyhaven::test::agentsServing(m_socket), QList<pid_t>());
}

void TestCommandLine::wrongUsageExitsWithTwo_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("reason");

    QTest::newRow("unknown option")
        << QStringList{u"--frobnicate"_s} << QByteArray("keyhaven: Unknown option 'frobnicate'.");
    QTest::newRow("no path after --add-key")
        << QStringList{u"--add-key"_s} << QByteArray("keyhaven: Missing value after '--add-key'.");
    QTest::newRow("two actions") << QStringList{u"--list-keys"_s, u"--forget-key"_s, u"/k"_s}
                                 << QByteArray("keyhaven: The options --forget-key, --list-keys "
                                               "cannot be given together.");
    QTest::newRow("an argument of no option")
        << QStringList{u"stray"_s} << QByteArray("keyhaven: Unexpected argument 'stray'.");
    QTest::newRow("an empty key path") << QStringList{u"--forget-key"_s, QString()}
                                       << QByteArray("keyhaven: No key file was named.");
    QTest::newRow("a key option twice")
        << QStringList{u"--add-key"_s, u"/a"_s, u"--add-key"_s, u"/b"_s}
        << QByteArray("keyhaven: The option '--add-key' is given more than once.");
    QTest::newRow("an option without a value twice")
        << QStringList{u"--list-keys"_s, u"--list-keys"_s}
        << QByteArray("keyhaven: The option '--list-keys' is given more than once.");

    const QByteArray limitsAlone("keyhaven: The options --confirm, --lifetime and --only-to go "
                                 "with --add-key or --key-policy.");
    QTest::newRow("a limit without a key") << QStringList{u"--confirm"_s} << limitsAlone;
    QTest::newRow("a limit with --list-keys")
        << QStringList{u"--list-keys"_s, u"--lifetime"_s, u"60"_s} << limitsAlone;
    QTest::newRow("a limit with --forget-key")
        << QStringList{u"--forget-key"_s, u"/k"_s, u"--only-to"_s, u"host"_s} << limitsAlone;
    QTest::newRow("no path after --key-policy")
        << QStringList{u"--key-policy"_s}
        << QByteArray("keyhaven: Missing value after '--key-policy'.");
    QTest::newRow("--key-policy with --add-key")
        << QStringList{u"--key-policy"_s, u"/k"_s, u"--add-key"_s, u"/k"_s}
        << QByteArray("keyhaven: The options --add-key, --key-policy cannot be given together.");
    QTest::newRow("no lifetime after --lifetime")
        << QStringList{u"--key-policy"_s, u"/k"_s, u"--lifetime"_s}
        << QByteArray("keyhaven: Missing value after '--lifetime'.");
    for (const QString &lifetime : {u"soon"_s, u"0"_s, u"-5"_s, u"1.5"_s, u"2147483648"_s}) {
        QTest::addRow("lifetime %s", qPrintable(lifetime))
            << QStringList{u"--key-policy"_s, u"/k"_s, u"--lifetime"_s, lifetime}
            << (u"keyhaven: The lifetime '%1' is not a whole number of seconds from 1 to "
                u"2147483647."_s.arg(lifetime))
                   .toUtf8();
    }
    QTest::newRow("two lifetimes")
        << QStringList{u"--add-key"_s, u"/k"_s, u"--lifetime"_s, u"1"_s, u"--lifetime"_s, u"2"_s}
        << QByteArray("keyhaven: The option '--lifetime' is given more than once.");
    QTest::newRow("a host that reads as an option")
        << QStringList{u"--key-policy"_s, u"/k"_s, u"--only-to"_s, u"-oProxyCommand=x"_s}
        << QByteArray("keyhaven: The host '-oProxyCommand=x' cannot be a destination.");
    QTest::newRow("a host with a blank")
        << QStringList{u"--key-policy"_s, u"/k"_s, u"--only-to"_s, u"a b"_s}
        << QByteArray("keyhaven: The host 'a b' cannot be a destination.");
}

void TestCommandLine::wrongUsageExitsWithTwo()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, reason);
    const Run result = run(arguments);
    QCOMPARE(result.exitCode, 2);
    QCOMPARE(result.output, QByteArray());
    QCOMPARE(result.errors.left(result.errors.indexOf('\n')), reason);
    QVERIFY2(result.errors.contains("\nUsage: keyhaven [--preferences]\n"), result.errors);
    QCOMPARE(keyhaven::test::agentsServing(m_socket), QList<pid_t>());
}

void TestCommandLine::wordsInTheUsersLanguage_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("firstLine"); // of standard error, else of standard output
    QTest::newRow("--help") << QStringList{u"--help"_s} << 0
                            << QByteArray("Aufruf: keyhaven [--preferences]");
    QTest::newRow("a usage error")
        << QStringList{u"--list-keys"_s, u"--list-keys"_s} << 2
        << QByteArray("keyhaven: Die Option „--list-keys“ ist mehr als einmal angegeben.");
    QTest::newRow("a key option's own words")
        << QStringList{u"--forget-key"_s, QString()} << 2
        << QByteArray("keyhaven: Es wurde keine Schlüsseldatei angegeben.");
}

void TestCommandLine::wordsInTheUsersLanguage()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, firstLine);
    QProcessEnvironment german = QProcessEnvironment::systemEnvironment();
    for (const QString &name : {u"LANGUAGE"_s, u"LC_ALL"_s, u"LC_MESSAGES"_s})
        german.remove(name);
    german.insert(u"LANG"_s, u"de_DE.UTF-8"_s);
    const Run result = run(arguments, {}, german);
    QCOMPARE(result.exitCode, exitCode);
    const QByteArray said = result.errors.isEmpty() ? result.output : result.errors;
    QCOMPARE(said.left(said.indexOf('\n')), firstLine);
}

void TestCommandLine::keyOptions_data()
{
    QTest::addColumn<bool>("throughInstance");
    QTest::addColumn<bool>("agentRuns");
    QTest::newRow("no Keyhaven runs: the keyring alone") << false << false;
    QTest::newRow("through the running Keyhaven") << true << true;
    QTest::newRow("through a Keyhaven whose agent could not start") << true << false;
}

void TestCommandLine::keyOptions()
{
    QFETCH(bool, throughInstance);
    QFETCH(bool, agentRuns);
    if (throughInstance)
        QVERIFY(startInstance({}, agentRuns));
    const QString key = ssh(u"id_ed25519"_s);
    const QString loaded = agentRuns ? u"loaded"_s : u"-"_s;
    const QString notLoaded = agentRuns ? u"not-loaded"_s : u"-"_s;
    const auto listLine = [&](const QString &path, const QString &comment, bool stored,
                              const QString &inAgent) {
        return u"%1\tED25519\t256\t%2\t%3\t%4\t%5\t-\t-\t-\t-\t-"_s.arg(
            path, comment, keyhaven::test::fingerprintOf(path),
            stored ? u"stored"_s : u"not-stored"_s, inAgent);
    };

    // A wrong passphrase: refused, nothing stored.
    Run result = run({u"--add-key"_s, key}, "correct hose\n");
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(result.errors, QByteArray("keyhaven: Bad passphrase\n"));
    QCOMPARE(result.output, QByteArray());
    QCOMPARE(storedSecrets(key), QByteArrayList());

    // The right one, from the first line of standard input; relative to where it is given.
    QProcess fromFolder;
    fromFolder.setWorkingDirectory(QDir::home().filePath(u".ssh"_s));
    fromFolder.start(QStringLiteral(KEYHAVEN_EXECUTABLE), {u"--add-key"_s, u"id_ed25519"_s});
    QVERIFY(fromFolder.waitForStarted());
    fromFolder.write("correct horse\nsecond line\n");
    fromFolder.closeWriteChannel();
    QVERIFY(fromFolder.waitForFinished(60000));
    QVERIFY2(fromFolder.exitCode() == 0, fromFolder.readAllStandardError());
    QCOMPARE(storedSecrets(key), QByteArrayList{"correct horse"});
    QCOMPARE(agentKeyComments(m_socket),
             agentRuns ? QStringList{u"kh-ed25519"_s} : QStringList{u"<not reached>"_s});
    // What it says is what happened: only a running agent holds the key now.
    if (throughInstance) {
        QCOMPARE(fromFolder.readAllStandardOutput(),
                 agentRuns ? (u"The keyring holds the passphrase of %1, and the agent holds the "
                              u"key.\n"_s.arg(key))
                                 .toUtf8()
                           : (u"The keyring holds the passphrase of %1. Keyhaven runs no agent "
                              u"now: the key is loaded at its next start.\n"_s.arg(key))
                                 .toUtf8());
    }

    // A key without a passphrase: an empty line, or no line at all.
    result = run({u"--add-key"_s, ssh(u"id_plain"_s)}, "");
    QVERIFY2(result.exitCode == 0, result.errors);
    QCOMPARE(storedSecrets(ssh(u"id_plain"_s)), QByteArrayList{QByteArray()});

    result = run({u"--list-keys"_s});
    QVERIFY2(result.exitCode == 0, result.errors);
    QCOMPARE(QString::fromUtf8(result.output),
             listLine(key, u"kh-ed25519"_s, true, loaded) + u'\n' +
                 listLine(ssh(u"id_plain"_s), u"kh-plain"_s, true, loaded) + u'\n');

    // Forgotten: the keyring's item goes, and the running agent lets go of the key.
    result = run({u"--forget-key"_s, key});
    QVERIFY2(result.exitCode == 0, result.errors);
    QCOMPARE(result.output, (u"Forgot %1.\n"_s.arg(key)).toUtf8());
    QCOMPARE(storedSecrets(key), QByteArrayList());
    if (agentRuns)
        QCOMPARE(agentKeyComments(m_socket), QStringList{u"kh-plain"_s});
    result = run({u"--list-keys"_s});
    QCOMPARE(QString::fromUtf8(result.output),
             listLine(key, u"kh-ed25519"_s, false, notLoaded) + u'\n' +
                 listLine(ssh(u"id_plain"_s), u"kh-plain"_s, true, loaded) + u'\n');

    // Nothing left to forget.
    result = run({u"--forget-key"_s, key});
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(result.errors, (u"keyhaven: The keyring holds no passphrase of \"%1\", and the agent "
                             u"does not hold the key.\n"_s.arg(key))
                                .toUtf8());
}

void TestCommandLine::keyLimits_data()
{
    QTest::addColumn<bool>("throughInstance");
    QTest::newRow("no Keyhaven runs: the preferences file") << false;
    QTest::newRow("through the running Keyhaven, which loads the key again") << true;
}

void TestCommandLine::keyLimits()
{
    QFETCH(bool, throughInstance);
    if (throughInstance)
        QVERIFY(startInstance());
    const QString key = ssh(u"id_plain"_s);
    // The tab-separated fields of the key's line that hold its limits.
    const auto listedLimits = [&]() -> QStringList {
        const Run list = run({u"--list-keys"_s});
        for (const QString &line : QString::fromUtf8(list.output).split(u'\n')) {
            const QStringList fields = line.split(u'\t');
            if (fields.size() == 12 && fields.first() == key)
                return fields.mid(8, 3);
        }
        return {u"<not listed>"_s};
    };

    // The agent takes destinations whose host keys known_hosts holds (any key serves here).
    QFile hostKey(ssh(u"id_ed25519.pub"_s));
    QVERIFY(hostKey.open(QIODevice::ReadOnly));
    const QByteArray hostPublic = hostKey.readAll().split(' ').mid(0, 2).join(' ');
    QFile knownHosts(ssh(u"known_hosts"_s));
    QVERIFY(knownHosts.open(QIODevice::WriteOnly));
    for (const char *host : {"example.org", "a", "b"})
        knownHosts.write(QByteArray(host) + ' ' + hostPublic + '\n');
    knownHosts.close();

    // Stored with the key; a host given twice counts once.
    Run result = run({u"--add-key"_s, key, u"--confirm"_s, u"--only-to"_s, u"me@example.org"_s,
                      u"--only-to"_s, u"a>b"_s, u"--only-to"_s, u"a>b"_s},
                     "\n");
    QVERIFY2(result.exitCode == 0, result.errors);
    QCOMPARE(listedLimits(), (QStringList{u"confirm"_s, u"-"_s, u"me@example.org,a>b"_s}));

    // Replaced as a whole by --key-policy.
    result = run({u"--key-policy"_s, key, u"--lifetime"_s, u"2"_s});
    QVERIFY2(result.exitCode == 0, result.errors);
    QCOMPARE(result.output,
             (u"Limits of %1: removed 2 seconds after loading.\n"_s.arg(key)).toUtf8());
    QCOMPARE(listedLimits(), (QStringList{u"-"_s, u"2"_s, u"-"_s}));

    // Whenever Keyhaven loads the key, it gets them: the agent lets go of it after two seconds.
    if (!throughInstance)
        QVERIFY(startInstance());
    QVERIFY(keyhaven::test::waitUntil([&] { return agentKeyComments(m_socket) == QStringList(); }));

    // No limit given: none left; the running Keyhaven loads the key again without them.
    result = run({u"--key-policy"_s, key});
    QVERIFY2(result.exitCode == 0, result.errors);
    QCOMPARE(result.output, (u"Limits of %1: none.\n"_s.arg(key)).toUtf8());
    QCOMPARE(listedLimits(), (QStringList{u"-"_s, u"-"_s, u"-"_s}));
    if (throughInstance)
        QCOMPARE(agentKeyComments(m_socket), QStringList{u"kh-plain"_s});

    // A key the keyring does not hold: its limits are kept for when it is added.
    result = run({u"--key-policy"_s, ssh(u"id_ed25519"_s), u"--confirm"_s});
    QVERIFY2(result.exitCode == 0, result.errors);
}

void TestCommandLine::requestsThroughKeyhavenEndWithTheirAnswerOnly()
{
    QVERIFY(startInstance());
    const QByteArray refused = (u"keyhaven: The keyring holds no passphrase of \"%1\", and the "
                                u"agent does not hold the key.\n"_s.arg(ssh(u"id_ed25519"_s)))
                                   .toUtf8();
    // Each command exits just after its answer, while the bus's thread may still be busy: many
    // runs, so that words printed at an exit that races with it would show.
    for (int i = 0; i < 30; ++i) {
        const Run result = run({u"--forget-key"_s, ssh(u"id_ed25519"_s)});
        QCOMPARE(result.exitCode, 1);
        QCOMPARE(result.errors, refused);
    }
}

void TestCommandLine::passphraseFromATerminalIsNotEchoed_data()
{
    QTest::addColumn<QByteArray>("typed");
    QTest::addColumn<int>("exitCode");    // -1: ended by its signal
    QTest::addColumn<QByteArray>("said"); // on the terminal after the prompt
    QTest::newRow("the right passphrase") << QByteArray("correct horse\n") << 0 << QByteArray();
    QTest::newRow("Ctrl-C at the prompt") << QByteArray("corr\x03") << -1 << QByteArray();
    // An end of input at the prompt cancels; it is not the empty passphrase.
    QTest::newRow("Ctrl-D at the prompt")
        << QByteArray("\x04") << 1
        << QByteArray("keyhaven: The passphrase was not read: cancelled.");
}

void TestCommandLine::passphraseFromATerminalIsNotEchoed()
{
    QFETCH(QByteArray, typed);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, said);
    int master = -1;
    int slave = -1;
    QCOMPARE(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    auto closeBoth = qScopeGuard([&] {
        ::close(master);
        ::close(slave);
    });
    termios before{};
    QCOMPARE(::tcgetattr(slave, &before), 0);
    QVERIFY((before.c_lflag & ECHO) != 0);

    // The terminal is the program's controlling one, and its three standard streams.
    QProcess process;
    process.setProgram(QStringLiteral(KEYHAVEN_EXECUTABLE));
    process.setArguments({u"--add-key"_s, ssh(u"id_ed25519"_s)});
    process.setChildProcessModifier([slave, master] {
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        ::close(master);
    });
    process.start();
    QVERIFY(process.waitForStarted());

    QByteArray screen;
    const auto readScreen = [&] {
        char chunk[512];
        const ssize_t got = ::read(master, chunk, sizeof chunk);
        if (got > 0)
            screen.append(chunk, got);
    };
    QVERIFY(::fcntl(master, F_SETFL, O_NONBLOCK) == 0);
    QVERIFY(keyhaven::test::waitUntil([&] {
        readScreen();
        return screen.contains("Passphrase for ");
    }));
    QCOMPARE(::write(master, typed.constData(), static_cast<size_t>(typed.size())),
             static_cast<ssize_t>(typed.size()));
    QVERIFY(process.waitForFinished(60000));
    readScreen();

    if (exitCode < 0) {
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);
        QCOMPARE(process.exitCode(), SIGINT);
        QCOMPARE(storedSecrets(ssh(u"id_ed25519"_s)), QByteArrayList());
    } else if (exitCode != 0) {
        QCOMPARE(process.exitCode(), exitCode);
        QVERIFY2(screen.contains(said), screen.constData());
        // Not tried as an empty passphrase either.
        QVERIFY2(!screen.contains("Bad passphrase"), screen.constData());
        QCOMPARE(storedSecrets(ssh(u"id_ed25519"_s)), QByteArrayList());
    } else {
        QCOMPARE(process.exitCode(), exitCode);
        QCOMPARE(storedSecrets(ssh(u"id_ed25519"_s)), QByteArrayList{"correct horse"});
    }
    // Nothing typed showed, and the terminal echoes again.
    QVERIFY2(!screen.contains("corr"), screen.constData());
    termios after{};
    QCOMPARE(::tcgetattr(slave, &after), 0);
    QVERIFY((after.c_lflag & ECHO) != 0);
}

void TestCommandLine::withoutSessionBusTheKeyringIsNotReached()
{
    QProcessEnvironment noBus = QProcessEnvironment::systemEnvironment();
    noBus.remove(u"DBUS_SESSION_BUS_ADDRESS"_s);
    noBus.remove(u"DISPLAY"_s);
    // In words, not as the keychain store's number.
    const QByteArray unreachable =
        "keyhaven: No keyring answers: there is no session bus, or no Secret Service on it.\n";

    Run result = run({u"--list-keys"_s}, {}, noBus);
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(result.errors, unreachable);
    QCOMPARE(result.output, QByteArray());

    // Checked against an agent of its own, then not stored.
    result = run({u"--add-key"_s, ssh(u"id_plain"_s)}, "\n", noBus);
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(result.errors, unreachable);
    QCOMPARE(storedSecrets(ssh(u"id_plain"_s)), QByteArrayList());
}

void TestCommandLine::closedStandardInputIsSaidSo()
{
    // Started without a standard input at all: its number would be taken by whatever is opened
    // next, and read as the passphrase.
    QProcess process;
    process.setProgram(QStringLiteral(KEYHAVEN_EXECUTABLE));
    process.setArguments({u"--add-key"_s, ssh(u"id_plain"_s)});
    process.setChildProcessModifier([] { ::close(STDIN_FILENO); });
    process.start(QIODevice::ReadOnly);
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), 1);
    QCOMPARE(process.readAllStandardError(),
             QByteArray("keyhaven: The passphrase could not be read: standard input is closed.\n"));
    // Not taken for the empty passphrase of a key that has none.
    QCOMPARE(storedSecrets(ssh(u"id_plain"_s)), QByteArrayList());
}

void TestCommandLine::addKeySaysWhetherTheAgentHoldsTheKey_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("agentRuns");
    // Names that the list escapes: what the agent holds is said all the same.
    QTest::newRow("a backslash, with an agent") << u"id_back\\slash"_s << true;
    QTest::newRow("a tab, with an agent") << u"id_tab\tkey"_s << true;
    QTest::newRow("a backslash, without an agent") << u"id_back\\slash"_s << false;
}

void TestCommandLine::addKeySaysWhetherTheAgentHoldsTheKey()
{
    QFETCH(QString, name);
    QFETCH(bool, agentRuns);
    const QString key = ssh(name);
    QVERIFY(keyhaven::test::makeKey(key, {u"ed25519"_s, QString(), u"kh-odd"_s}));
    QVERIFY(startInstance({}, agentRuns));

    const Run result = run({u"--add-key"_s, key}, "\n");
    QVERIFY2(result.exitCode == 0, result.errors);
    QCOMPARE(
        QString::fromUtf8(result.output),
        agentRuns
            ? u"The keyring holds the passphrase of %1, and the agent holds the key.\n"_s.arg(key)
            : u"The keyring holds the passphrase of %1. Keyhaven runs no agent now: the "
              u"key is loaded at its next start.\n"_s.arg(key));
    QCOMPARE(agentKeyComments(m_socket),
             agentRuns ? QStringList{u"kh-odd"_s} : QStringList{u"<not reached>"_s});
    QVERIFY(QFile::remove(key));
    QVERIFY(QFile::remove(key + u".pub"_s));
}

void TestCommandLine::runningKeyhavenAnswersWhileAKeyIsChecked()
{
    QVERIFY(startInstance());
    const QList<pid_t> agents = keyhaven::test::agentsServing(m_socket);
    QCOMPARE(agents.size(), 1);
    // Its agent is held still: the check's ssh-add waits for it.
    QVERIFY(keyhaven::test::signalProcess(agents.first(), SIGSTOP));
    auto resume = qScopeGuard([&] { keyhaven::test::signalProcess(agents.first(), SIGCONT); });

    QProcess adding;
    adding.start(QStringLiteral(KEYHAVEN_EXECUTABLE), {u"--add-key"_s, ssh(u"id_plain"_s)});
    QVERIFY(adding.waitForStarted());
    adding.closeWriteChannel();
    const auto instance = static_cast<pid_t>(m_instance->processId());
    QVERIFY(keyhaven::test::waitUntil([&] {
        const QList<keyhaven::test::ProcessInfo> all = keyhaven::test::allProcesses();
        return std::any_of(all.begin(), all.end(), [&](const keyhaven::test::ProcessInfo &p) {
            return p.command == "ssh-add" && p.parent == instance && !p.hasEnded();
        });
    }));

    // Meanwhile it answers another request at once.
    QCOMPARE(keyhaven::test::requestConfigure(), std::nullopt);
    QCOMPARE(adding.state(), QProcess::Running);

    resume.dismiss();
    QVERIFY(keyhaven::test::signalProcess(agents.first(), SIGCONT));
    QVERIFY(adding.waitForFinished(60000));
    QVERIFY2(adding.exitCode() == 0, adding.readAllStandardError());
    QCOMPARE(agentKeyComments(m_socket), QStringList{u"kh-plain"_s});
}

void TestCommandLine::preferencesOpensTheWindow_data()
{
    QTest::addColumn<bool>("running");
    QTest::newRow("of a new Keyhaven") << false;
    QTest::newRow("of the running Keyhaven") << true;
}

void TestCommandLine::preferencesOpensTheWindow()
{
    QFETCH(bool, running);
    keyhaven::test::XDisplay screen;
    QVERIFY(screen.isConnected());
    if (running) {
        QVERIFY(startInstance());
        QVERIFY(!screen.viewableWindowTitles().contains(u"Keyhaven Preferences"_s));
        const Run second = run({u"--preferences"_s});
        QCOMPARE(second.exitCode, 0);
    } else {
        QVERIFY(startInstance({u"--preferences"_s}));
    }
    QVERIFY(keyhaven::test::waitUntil(
        [&] { return screen.viewableWindowTitles().contains(u"Keyhaven Preferences"_s); }));
    QCOMPARE(keyhaven::test::agentsServing(m_socket).size(), 1);
    QCOMPARE(m_instance->state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
