#include "agent/SSHAgent.h"
#include "envfile/EnvFile.h"
#include "platform/Files.h"
#include "posix/UniqueFd.h"
#include "support/FileSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <fcntl.h>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using keyhaven::agent::SSHAgent;
using keyhaven::envfile::EnvFile;
using keyhaven::test::entriesOf;
using keyhaven::test::readFile;
using keyhaven::test::WithoutPermissionOverrides;
using keyhaven::test::writeFile;

class TestEnvFile : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void writesExactBytes_data();
    void writesExactBytes();
    void shellsSourcingTheFileReachTheValues_data();
    void shellsSourcingTheFileReachTheValues();
    void expandsTildeOnce_data();
    void expandsTildeOnce();
    void writesUnderHomeAndRelativeToWorkingDirectory();
    void noValidAgentDeletesAndWritesNothing();
    void rewriteReplacesWholeFileByANewOne();
    void writesNamesUpToTheFileNameLimit_data();
    void writesNamesUpToTheFileNameLimit();
    void readerNeverSeesMissingOrPartialFile();
    void replacesLinkAtPathNotItsTarget();
    void newFileIsPrivateToItsOwner();
    void unwritablePathLeavesEverythingAsItWas();
    void failedWriteIsLoggedWithItsReason_data();
    void failedWriteIsLoggedWithItsReason();
    void clearLeavesDirectoriesAndMissingFilesAlone();

private:
    // An agent asked for `socket` that reports it and `pid`, read from a stand-in for the agent
    // program through SSHAgent's own launch; no process of that id is ever signalled.
    std::unique_ptr<SSHAgent> agentReporting(const QByteArray &socket, qint32 pid);
    QString path(const QString &name) const { return m_dir->filePath(name); }

    QTemporaryDir m_scripts;
    std::unique_ptr<QTemporaryDir> m_dir;
    int m_agents = 0;
};

void TestEnvFile::initTestCase()
{
    QVERIFY(m_scripts.isValid());
    // The shells are given only what the file sets.
    qunsetenv("SSH_AUTH_SOCK");
    qunsetenv("SSH_AGENT_PID");
}

void TestEnvFile::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

std::unique_ptr<SSHAgent> TestEnvFile::agentReporting(const QByteArray &socket, qint32 pid)
{
    const QString n = QString::number(++m_agents);
    const QString output = m_scripts.filePath(QStringLiteral("output-") + n);
    const QString program = m_scripts.filePath(QStringLiteral("agent-") + n);
    if (!writeFile(output, "setenv SSH_AUTH_SOCK " + socket + ";\nsetenv SSH_AGENT_PID " +
                               QByteArray::number(pid) + ";\necho Agent pid " +
                               QByteArray::number(pid) + ";\n") ||
        keyhaven::test::writeExecutable(program,
                                        "#!/bin/sh\nexec cat '" + QFile::encodeName(output) + "'\n")
            .isEmpty())
        return nullptr;
    auto agent = std::make_unique<SSHAgent>(QFile::decodeName(socket));
    agent->setAgentProgram(program);
    if (!agent->launch())
        return nullptr;
    return agent;
}

void TestEnvFile::writesExactBytes_data()
{
    QTest::addColumn<QByteArray>("socket");
    QTest::addColumn<bool>("csh");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("csh") << QByteArray("/tmp/a") << true
                         << QByteArray("setenv SSH_AUTH_SOCK /tmp/a;\nsetenv SSH_AGENT_PID 42\n");
    QTest::newRow("sh") << QByteArray("/tmp/a") << false
                        << QByteArray("SSH_AUTH_SOCK=/tmp/a; export SSH_AUTH_SOCK;\n"
                                      "SSH_AGENT_PID=42; export SSH_AGENT_PID\n");
    // Quoted only when the shell would split or expand the path, as with these quotes.
    QTest::newRow("quotes, sh") << QByteArray("/tmp/it's\"x") << false
                                << QByteArray(
                                       "SSH_AUTH_SOCK='/tmp/it'\\''s\"x'; export SSH_AUTH_SOCK;\n"
                                       "SSH_AGENT_PID=42; export SSH_AGENT_PID\n");
    QTest::newRow("quotes, backslash and bang, csh")
        << QByteArray("/tmp/it's \\!") << true
        << QByteArray("setenv SSH_AUTH_SOCK '/tmp/it'\\''s '\\\\''\\!'';\n"
                      "setenv SSH_AGENT_PID 42\n");
    QTest::newRow("characters no shell expands, sh")
        << QByteArray("/tmp/a%b,c+d@e:f=g^h]i-j_k.l") << false
        << QByteArray("SSH_AUTH_SOCK=/tmp/a%b,c+d@e:f=g^h]i-j_k.l; export SSH_AUTH_SOCK;\n"
                      "SSH_AGENT_PID=42; export SSH_AGENT_PID\n");
    QTest::newRow("characters no shell expands, csh")
        << QByteArray("/tmp/a%b,c+d@e:f=g^h]i-j_k.l") << true
        << QByteArray("setenv SSH_AUTH_SOCK /tmp/a%b,c+d@e:f=g^h]i-j_k.l;\n"
                      "setenv SSH_AGENT_PID 42\n");
    QTest::newRow("percent signs kept")
        << QByteArray("/tmp/%1%d%@") << true
        << QByteArray("setenv SSH_AUTH_SOCK /tmp/%1%d%@;\nsetenv SSH_AGENT_PID 42\n");
    QTest::newRow("non-ASCII as UTF-8")
        << QByteArray("/tmp/\xc3\xa9t\xc3\xa9") << true
        << QByteArray("setenv SSH_AUTH_SOCK /tmp/\xc3\xa9t\xc3\xa9;\nsetenv SSH_AGENT_PID 42\n");
}

void TestEnvFile::writesExactBytes()
{
    QFETCH(QByteArray, socket);
    QFETCH(bool, csh);
    QFETCH(QByteArray, expected);

    const auto agent = agentReporting(socket, 42);
    QVERIFY(agent);
    EnvFile envFile(path(QStringLiteral("agent.env")), csh);
    envFile.updateForAgent(agent.get());
    QCOMPARE(readFile(path(QStringLiteral("agent.env"))), expected);
    if (QByteArray(QTest::currentDataTag()) == "csh")
        QCOMPARE(expected.size(), 53);
    if (QByteArray(QTest::currentDataTag()) == "sh")
        QCOMPARE(expected.size(), 83);
}

void TestEnvFile::shellsSourcingTheFileReachTheValues_data()
{
    QTest::addColumn<QString>("shell");
    QTest::addColumn<QString>("sourceCommand");
    QTest::addColumn<bool>("csh");
    QTest::addColumn<QByteArray>("socket"); // a name in the test's folder
    // The name is the whole path, relative to the folder the shell runs in: what a shell would
    // expand at the start of a word stands there.
    QTest::addColumn<bool>("wholePath");

    struct Shell
    {
        const char *name;
        QString program;
        QString sourceCommand;
        bool csh;
    };
    // fish reads the csh form: it has a setenv of its own.
    const QList<Shell> shells = {
        {"sh", QStringLiteral("/bin/sh"), QStringLiteral("."), false},
        {"bash", QStringLiteral("/bin/bash"), QStringLiteral("."), false},
        {"tcsh", QStringLiteral("/usr/bin/tcsh"), QStringLiteral("source"), true},
        {"fish", QStringLiteral("/usr/bin/fish"), QStringLiteral("source"), true},
    };
    // Paths that a shell would split or expand if they stood bare, and two that need nothing.
    const QList<std::pair<const char *, QByteArray>> sockets = {
        {"plain", "agent.sock"},
        {"no shell expands these", "a%b,c+d@e:f=g^h]i"},
        {"blank", "John Doe/agent.sock"},
        {"tab", "a\tb"},
        {"line feed", "a\nb"},
        {"carriage return", "a\rb"},
        {"dollar", "$HOME and ${USER}"},
        {"command substitution", "$(id) `id`"},
        {"single quote", "it's"},
        {"quotes of both kinds", "'\"''\"\"'"},
        {"backslash", "a\\b \\\\ \\n"},
        {"trailing backslash", "a\\"},
        {"bang", "a!b !! !$ \\!"},
        {"glob", "* ? [ab] {a,b}"},
        {"closing brace", "a}b"},
        {"semicolon", "a;b"},
        {"operators", "a|b&c<d>e(f)"},
        {"hash", "a #b"},
        {"tilde, blanks and colons", "~root ~/a :~/b"},
        // Each of these alone would be expanded: a tilde at the start of the value (every
        // shell) and after a colon in an assignment (sh); "=1" at the start of a word is an entry
        // of tcsh's directory stack.
        {"tilde", "~"},
        {"tilde after a colon", "a:~"},
        {"leading equals sign", "=1"},
        {"non-ASCII and blank", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac"},
    };
    for (const Shell &shell : shells) {
        for (const auto &[name, socket] : sockets) {
            // csh can put a line feed in quotes only after a backslash, which fish keeps.
            if (QByteArray(shell.name) == "fish" && socket.contains('\n'))
                continue;
            const bool wholePath = socket.startsWith('~') || socket.startsWith('=');
            QTest::addRow("%s, %s", shell.name, name)
                << shell.program << shell.sourceCommand << shell.csh << socket << wholePath;
        }
    }
}

void TestEnvFile::shellsSourcingTheFileReachTheValues()
{
    QFETCH(QString, shell);
    QFETCH(QString, sourceCommand);
    QFETCH(bool, csh);
    QFETCH(QByteArray, socket);
    QFETCH(bool, wholePath);
    if (!QFileInfo(shell).isExecutable())
        QSKIP("shell not installed");

    const QByteArray socketPath =
        wholePath ? socket : QFile::encodeName(m_dir->path()) + '/' + socket;
    const auto agent = agentReporting(socketPath, 31337);
    QVERIFY(agent);
    QCOMPARE(agent->authSocket(), QFile::decodeName(socketPath));
    const QString file = path(QStringLiteral("agent.env"));
    EnvFile envFile(file, csh);
    envFile.updateForAgent(agent.get());

    // `env` shows what a program started from the shell inherits: the variables must be
    // exported, not only set. The shells read no start-up files of the user's.
    QProcess run;
    run.setWorkingDirectory(m_dir->path());
    run.setProgram(shell);
    QStringList arguments;
    if (csh)
        arguments << (shell.endsWith(QLatin1String("fish")) ? QStringLiteral("--no-config")
                                                            : QStringLiteral("-f"));
    // fish's setenv ends with a non-zero status, so its file is not followed by "&&".
    const QString then =
        shell.endsWith(QLatin1String("fish")) ? QStringLiteral("; ") : QStringLiteral(" && ");
    arguments << QStringLiteral("-c")
              << sourceCommand + QLatin1Char(' ') + file + then + QStringLiteral("exec env -0");
    run.setArguments(arguments);
    run.start();
    QVERIFY(run.waitForFinished());
    QCOMPARE(run.readAllStandardError(), QByteArray());
    QCOMPARE(run.exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.exitCode(), 0);
    const QList<QByteArray> variables = run.readAllStandardOutput().split('\0');
    QVERIFY2(variables.contains("SSH_AUTH_SOCK=" + socketPath), readFile(file).constData());
    QVERIFY(variables.contains("SSH_AGENT_PID=31337"));
}

void TestEnvFile::expandsTildeOnce_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("expected");

    const QString home = QDir::homePath();
    const struct passwd *me = ::getpwuid(::getuid());
    QVERIFY(me != nullptr);
    const QString myName = QString::fromLocal8Bit(me->pw_name);
    const QString myHome = QString::fromLocal8Bit(me->pw_dir);

    QTest::newRow("~") << QStringLiteral("~") << home;
    QTest::newRow("~/") << QStringLiteral("~/agent.env") << home + QStringLiteral("/agent.env");
    QTest::newRow("~name/") << QLatin1Char('~') + myName + QStringLiteral("/agent.env")
                            << myHome + QStringLiteral("/agent.env");
    QTest::newRow("unknown user") << QStringLiteral("~no-such-user-kh/agent.env")
                                  << QStringLiteral("~no-such-user-kh/agent.env");
    QTest::newRow("tilde inside") << QStringLiteral("/tmp/~/agent.env")
                                  << QStringLiteral("/tmp/~/agent.env");
    QTest::newRow("relative") << QStringLiteral("sub/agent.env") << QStringLiteral("sub/agent.env");
}

void TestEnvFile::expandsTildeOnce()
{
    QFETCH(QString, given);
    QFETCH(QString, expected);
    QCOMPARE(EnvFile(given, true).path(), expected);
}

void TestEnvFile::writesUnderHomeAndRelativeToWorkingDirectory()
{
    const auto agent = agentReporting("/tmp/a", 42);
    QVERIFY(agent);

    // The fixture's home is a temporary folder of its own.
    QVERIFY(QDir::home().mkpath(QStringLiteral("kh-envfile")));
    EnvFile inHome(QStringLiteral("~/kh-envfile/agent.env"), true);
    inHome.updateForAgent(agent.get());
    QCOMPARE(QFileInfo(QDir::home().filePath(QStringLiteral("kh-envfile/agent.env"))).size(), 53);
    inHome.clear();
    QVERIFY(!QFileInfo::exists(QDir::home().filePath(QStringLiteral("kh-envfile/agent.env"))));

    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_dir->path()));
    EnvFile relative(QStringLiteral("agent.env"), false);
    relative.updateForAgent(agent.get());
    QVERIFY(QDir::setCurrent(previous));
    QCOMPARE(QFileInfo(path(QStringLiteral("agent.env"))).size(), 83);
}

void TestEnvFile::noValidAgentDeletesAndWritesNothing()
{
    const QString file = path(QStringLiteral("agent.env"));
    const SSHAgent notLaunched;
    QVERIFY(!notLaunched.isValid());

    for (const SSHAgent *agent : {static_cast<const SSHAgent *>(nullptr), &notLaunched}) {
        QVERIFY(writeFile(file, "from an earlier agent\n"));
        EnvFile envFile(file, true);
        envFile.updateForAgent(agent);
        QVERIFY(!QFileInfo::exists(file));
        envFile.updateForAgent(agent);
        QCOMPARE(entriesOf(m_dir->path()), QStringList());
    }
}

void TestEnvFile::rewriteReplacesWholeFileByANewOne()
{
    const QString file = path(QStringLiteral("agent.env"));
    QVERIFY(writeFile(file, QByteArray(4096, 'x')));
    QFile earlier(file);
    QVERIFY(earlier.open(QIODevice::ReadOnly));

    const auto agent = agentReporting("/tmp/a", 42);
    QVERIFY(agent);
    EnvFile envFile(file, true);
    envFile.updateForAgent(agent.get());

    // A reader that had the earlier file open still reads all of it: the new text went into a
    // new file, and no trailing remains of the longer one are left at the path.
    QCOMPARE(earlier.readAll(), QByteArray(4096, 'x'));
    QCOMPARE(readFile(file), QByteArray("setenv SSH_AUTH_SOCK /tmp/a;\nsetenv SSH_AGENT_PID 42\n"));
    QCOMPARE(entriesOf(m_dir->path()), QStringList{QStringLiteral("agent.env")});

    const auto second = agentReporting("/tmp/b", 7);
    QVERIFY(second);
    envFile.updateForAgent(second.get());
    QCOMPARE(readFile(file), QByteArray("setenv SSH_AUTH_SOCK /tmp/b;\nsetenv SSH_AGENT_PID 7\n"));
}

void TestEnvFile::writesNamesUpToTheFileNameLimit_data()
{
    // A file name of so many bytes (the folder's limit is 255), and the name itself.
    QTest::addColumn<QString>("name");
    QTest::newRow("248 bytes") << QString(248, u'e');
    QTest::newRow("249 bytes") << QString(249, u'e');
    QTest::newRow("255 bytes") << QString(255, u'e');
    // 85 characters of two bytes each, and 85 of one.
    QTest::newRow("255 bytes of UTF-8") << QString(85, u'\u00e9') + QString(85, u'e');
}

void TestEnvFile::writesNamesUpToTheFileNameLimit()
{
    QFETCH(QString, name);
    QVERIFY(QFile::encodeName(name).size() <= 255);
    const auto agent = agentReporting("/tmp/a", 42);
    QVERIFY(agent);
    const QString file = path(name);
    QVERIFY(writeFile(file, "from an earlier agent\n"));

    EnvFile envFile(file, true);
    envFile.updateForAgent(agent.get());
    QCOMPARE(readFile(file), QByteArray("setenv SSH_AUTH_SOCK /tmp/a;\nsetenv SSH_AGENT_PID 42\n"));
    QCOMPARE(entriesOf(m_dir->path()), QStringList{name});
    envFile.clear();
    QCOMPARE(entriesOf(m_dir->path()), QStringList());
}

void TestEnvFile::readerNeverSeesMissingOrPartialFile()
{
    const auto first = agentReporting("/tmp/a", 42);
    const auto second = agentReporting("/tmp/a-longer-path", 4242);
    QVERIFY(first && second);
    const QString file = path(QStringLiteral("agent.env"));
    EnvFile envFile(file, false);
    envFile.updateForAgent(first.get());
    const QByteArray firstText = readFile(file);
    envFile.updateForAgent(second.get());
    const QByteArray secondText = readFile(file);
    QVERIFY(firstText.startsWith("SSH_AUTH_SOCK=/tmp/a;"));
    QVERIFY(secondText.startsWith("SSH_AUTH_SOCK=/tmp/a-longer-path;"));

    // A login shell that sources the file at any moment: it opens the path and reads it whole,
    // over and over, while the file is rewritten for one agent and then the other.
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    int missing = 0;
    QByteArrayList others; // what the reader found that is neither file, the first few
    std::thread reader([&] {
        const QByteArray name = QFile::encodeName(file);
        while (!stop) {
            const keyhaven::posix::UniqueFd fd(::open(name.constData(), O_RDONLY | O_CLOEXEC));
            QByteArray text;
            char buffer[512];
            ssize_t got = 0;
            while (fd.isValid() && (got = ::read(fd.get(), buffer, sizeof buffer)) > 0)
                text.append(buffer, got);
            if (!fd.isValid())
                ++missing;
            else if (text != firstText && text != secondText && others.size() < 5)
                others << text;
            ++reads;
        }
    });
    while (reads == 0)
        std::this_thread::yield();
    for (int i = 0; i < 200; ++i)
        envFile.updateForAgent(i % 2 == 0 ? first.get() : second.get());
    stop = true;
    reader.join();

    QVERIFY(reads > 1);
    QCOMPARE(missing, 0);
    QCOMPARE(others, QByteArrayList());
}

void TestEnvFile::replacesLinkAtPathNotItsTarget()
{
    // Someone who may create names in the file's folder must not be able to make the writer
    // overwrite another of the user's files through a link.
    const QString target = path(QStringLiteral("precious"));
    QVERIFY(writeFile(target, "keep me\n"));
    const QString file = path(QStringLiteral("agent.env"));
    QVERIFY(QFile::link(target, file));

    const auto agent = agentReporting("/tmp/a", 42);
    QVERIFY(agent);
    EnvFile envFile(file, false);
    envFile.updateForAgent(agent.get());

    QCOMPARE(readFile(target), QByteArray("keep me\n"));
    QVERIFY(!QFileInfo(file).isSymLink());
    QCOMPARE(QFileInfo(file).size(), 83);

    // Deleting removes a link, never what it points to.
    QVERIFY(QFile::remove(file));
    QVERIFY(QFile::link(target, file));
    envFile.clear();
    QVERIFY(!QFileInfo(file).isSymLink());
    QCOMPARE(readFile(target), QByteArray("keep me\n"));
}

void TestEnvFile::newFileIsPrivateToItsOwner()
{
    const auto agent = agentReporting("/tmp/a", 42);
    QVERIFY(agent);
    const QString file = path(QStringLiteral("agent.env"));
    EnvFile(file, true).updateForAgent(agent.get());
    QCOMPARE(QFileInfo(file).permissions() &
                 ~QFile::Permissions(QFile::ReadUser | QFile::WriteUser),
             QFile::ReadOwner | QFile::WriteOwner);
}

void TestEnvFile::unwritablePathLeavesEverythingAsItWas()
{
    const auto agent = agentReporting("/tmp/a", 42);
    QVERIFY(agent);

    // A folder stands at the path: it keeps its content and no temporary file stays beside it.
    const QString folder = path(QStringLiteral("agent.env"));
    QVERIFY(QDir().mkpath(folder + QStringLiteral("/inner")));
    EnvFile atFolder(folder, true);
    atFolder.updateForAgent(agent.get());
    QVERIFY(QFileInfo(folder).isDir());
    QCOMPARE(entriesOf(folder), QStringList{QStringLiteral("inner")});
    QCOMPARE(entriesOf(m_dir->path()), QStringList{QStringLiteral("agent.env")});

    // The file's folder does not exist: nothing is written anywhere.
    EnvFile inMissingFolder(path(QStringLiteral("missing/agent.env")), true);
    inMissingFolder.updateForAgent(agent.get());
    inMissingFolder.clear();
    QCOMPARE(entriesOf(m_dir->path()), QStringList{QStringLiteral("agent.env")});

    // A folder the user may not write to keeps the earlier file as it was.
    const QString locked = path(QStringLiteral("locked"));
    QVERIFY(QDir().mkpath(locked));
    QVERIFY(writeFile(locked + QStringLiteral("/agent.env"), "earlier\n"));
    QVERIFY(QFile::setPermissions(locked, QFile::ReadOwner | QFile::ExeOwner));
    {
        WithoutPermissionOverrides asAnyUser;
        if (!asAnyUser.permissionsApply())
            QSKIP("Permissions cannot be made to apply here");
        EnvFile inLocked(locked + QStringLiteral("/agent.env"), true);
        inLocked.updateForAgent(agent.get());
    }
    QCOMPARE(readFile(locked + QStringLiteral("/agent.env")), QByteArray("earlier\n"));
    QCOMPARE(entriesOf(locked), QStringList{QStringLiteral("agent.env")});
    QVERIFY(QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

void TestEnvFile::failedWriteIsLoggedWithItsReason_data()
{
    QTest::addColumn<QString>("setUp"); // what stands where the file goes
    QTest::addColumn<QString>("reason");
    QTest::newRow("folder at the path")
        << QStringLiteral("folder") << QStringLiteral("Is a directory");
    QTest::newRow("folder missing")
        << QStringLiteral("missing") << QStringLiteral("No such file or directory");
    QTest::newRow("folder not writable")
        << QStringLiteral("locked") << QStringLiteral("Permission denied");
    // As a shared folder such as /tmp, where anyone may have planted the name first.
    QTest::newRow("another user's link in a sticky folder")
        << QStringLiteral("planted") << QStringLiteral("Operation not permitted");
}

void TestEnvFile::failedWriteIsLoggedWithItsReason()
{
    QFETCH(QString, setUp);
    QFETCH(QString, reason);
    const auto agent = agentReporting("/tmp/a", 42);
    QVERIFY(agent);

    const QString folder = path(setUp);
    const QString file = folder + QStringLiteral("/agent.env");
    const QString target = path(QStringLiteral("target"));
    if (setUp == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(file));
    } else if (setUp == QLatin1String("locked")) {
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
    } else if (setUp == QLatin1String("planted")) {
        const struct passwd *other = ::getpwnam("nobody");
        if (::geteuid() != 0 || other == nullptr)
            QSKIP("Another user's file can be made only by root");
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(writeFile(target, "keep me\n"));
        QVERIFY(QFile::link(target, file));
        const QByteArray link = QFile::encodeName(file);
        QCOMPARE(::lchown(link.constData(), other->pw_uid, other->pw_gid), 0);
        QCOMPARE(::chown(QFile::encodeName(folder).constData(), other->pw_uid, other->pw_gid), 0);
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 01777), 0);
    }
    const QStringList before = entriesOf(folder);

    {
        WithoutPermissionOverrides asAnyUser;
        if (!asAnyUser.permissionsApply())
            QSKIP("Permissions cannot be made to apply here");
        QTest::ignoreMessage(
            QtWarningMsg,
            qPrintable(
                QStringLiteral("Cannot write the environment file \"%1\": %2").arg(file, reason)));
        EnvFile(file, false).updateForAgent(agent.get());
    }

    // Nothing changed, and no temporary file was left beside the path.
    QCOMPARE(entriesOf(folder), before);
    if (setUp == QLatin1String("planted"))
        QCOMPARE(readFile(target), QByteArray("keep me\n"));
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void TestEnvFile::clearLeavesDirectoriesAndMissingFilesAlone()
{
    const QString missing = path(QStringLiteral("agent.env"));
    EnvFile(missing, true).clear();
    QCOMPARE(entriesOf(m_dir->path()), QStringList());

    QVERIFY(QDir().mkpath(missing + QStringLiteral("/inner")));
    EnvFile(missing, true).clear();
    QCOMPARE(entriesOf(missing), QStringList{QStringLiteral("inner")});

    // Nor a link to a folder, which the file manager also takes for a folder.
    const QString link = path(QStringLiteral("link.env"));
    QVERIFY(QFile::link(missing, link));
    EnvFile(link, true).clear();
    QVERIFY(QFileInfo(link).isSymLink());
}

QTEST_GUILESS_MAIN(TestEnvFile)
#include "tst_envfile.moc"
