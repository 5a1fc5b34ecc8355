// Key loading (SSHAgent::addKey): keys made by ssh-keygen, a real ssh-agent, ssh-add itself, and
// `ssh-add -l` to see what was loaded; stand-ins for ssh-add where the test must see what the
// program was given (its arguments, environment, input and session) or make it fail on demand.

#include "AgentMessages.h"
#include "agent/SSHAgent.h"
#include "keychain/KeychainHandler.h"
#include "platform/DeferredDelivery.h"
#include "support/FileSupport.h"
#include "support/Keyring.h"
#include "support/LogCapture.h"
#include "support/SshKeys.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using keyhaven::agent::SSHAgent;
using keyhaven::keychain::KeychainHandler;
using keyhaven::test::addFailure;
using keyhaven::test::IncorrectPassphrase;
using keyhaven::test::LogCapture;
using keyhaven::test::MessageRecorder;
using namespace Qt::StringLiterals;

namespace {

// One key that initTestCase makes once and every test shares; addsKeyWithItsPassphrase finds a
// row's expected `ssh-add -l` comment by looking up its name here.
struct TestKey
{
    QString name; // file name below the test's key folder
    QString type; // ssh-keygen -t
    QString passphrase;
    QString comment; // what `ssh-add -l` shows for it
};

// The plain key is made with an empty passphrase, so ssh-add takes it without asking. The last key
// sits in a subfolder whose name holds a space, which initTestCase creates before any key is made.
const QList<TestKey> TestKeys = {
    {u"id_ed25519"_s, u"ed25519"_s, u"correct horse"_s, u"kh-ed25519"_s},
    {u"id_rsa"_s, u"rsa"_s, u"rsa pass phrase"_s, u"kh-rsa"_s},
    {u"id_plain"_s, u"ed25519"_s, QString(), u"kh-plain"_s},
    {u"id_unicode"_s, u"ed25519"_s, u"pässwörd €🔑"_s, u"kh-unicode"_s},
    {u"with space/id key"_s, u"ed25519"_s, u"spaced"_s, u"kh-space"_s},
};

} // namespace

// One agent serves every test. cleanup deletes its keys after each test, so each test starts with
// an empty agent, and each test that swaps the add program puts the default back through a scope
// guard.
class TestKeyLoading : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QtTest runs initTestCase and cleanupTestCase once for the class, and init and cleanup around
    // every data row of every test function.
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    // Each *_data function adds the rows that QFETCH reads in the test function of the same name.
    void addsKeyWithItsPassphrase_data();
    void addsKeyWithItsPassphrase();
    void keyThatIsNoRegularFileIsRefused_data();
    void keyThatIsNoRegularFileIsRefused();
    void missingKeyFileIsJudgedByExitStatus_data();
    void missingKeyFileIsJudgedByExitStatus();
    void childThatClosedItsInputDoesNotEndUs();
    void agentNotValidRunsNothing();
    void programThatCannotRunFailsWithOneMessage();
    void childKilledBySignalFails();
    void childGetsOneArgumentAndOnlyTheSocket();
    void accountThatLooksLikeAnOptionIsAPath();
    void writesPassphraseAndTwoLineFeeds_data();
    void writesPassphraseAndTwoLineFeeds();
    void runsWithoutControllingTerminal();
    void replacesBadPassphraseText_data();
    void replacesBadPassphraseText();
    void threeKeysOfWhichTheSecondFails();
    void messagesComeLaterOnePerKey();
    void noPassphraseLeaks();

private:
    // Relative names resolve below the keys folder, so "with space/id key" becomes a path inside
    // the subfolder.
    QString keyPath(const QString &name) const { return m_keys.filePath(name); }
    QString writeScript(const QString &name, const QByteArray &body);
    // A stand-in for ssh-add that records its arguments, environment, process status line and
    // standard input under `prefix`, then exits with `exitCode`.
    QString recorder(const QString &prefix, int exitCode = 0);
    QByteArray recorded(const QString &prefix, const QString &what) const;
    // Lists the comments of the keys the agent holds, read through its socket; tests compare the
    // whole list, so a key left by an earlier test would show up here.
    QStringList loadedComments() const
    {
        return keyhaven::test::agentKeyComments(*m_agent->authSocket());
    }
    // Runs the real `ssh-add -D` against the agent and is true only if it ends within 30 seconds
    // with status 0.
    bool removeAllKeys() const;

    QTemporaryDir m_dir;
    QDir m_keys;
    // Receives what the agent reports. Those reports arrive only through deferred calls, so tests
    // check it after runDeferredCalls.
    MessageRecorder m_messages;
    // Held by pointer so that the agent is made only after the keys and the socket path exist, and
    // so that cleanupTestCase can end it and wait for it.
    std::unique_ptr<SSHAgent> m_agent;
};

void TestKeyLoading::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_keys = QDir(m_dir.filePath(u"keys"_s));
    // mkpath also creates the keys folder above the subfolder.
    QVERIFY(QDir().mkpath(m_keys.filePath(u"with space"_s)));
    for (const TestKey &key : TestKeys)
        QVERIFY(
            keyhaven::test::makeKey(keyPath(key.name), {key.type, key.passphrase, key.comment}));

    // The tests below compare the environment that ssh-add gets with this exact path.
    const QString socket = m_dir.filePath(u"agent.sock"_s);
    QVERIFY(!socket.contains(u' '));
    // The agent reports into m_messages, which is also what each test checks.
    m_agent = std::make_unique<SSHAgent>(socket, &m_messages);
    QVERIFY(m_agent->launch());
    QCOMPARE(m_agent->authSocket(), socket);
    // A freshly launched agent holds no keys.
    QCOMPARE(loadedComments(), QStringList());
}

void TestKeyLoading::init()
{
    // What an earlier test left, failed or not, is not this one's.
    m_messages.messages.clear();
}

void TestKeyLoading::cleanup()
{
    // Delivers any reports still pending, so that none reaches the next test. Then the agent is
    // emptied; a failure here fails the test that just ran.
    QVERIFY(keyhaven::test::runDeferredCalls());
    QVERIFY(removeAllKeys());
}

void TestKeyLoading::cleanupTestCase()
{
    // initTestCase may have failed before the agent was made.
    if (!m_agent)
        return;
    m_agent->shutdown();
    // Waits up to 20 seconds for the agent to end, and only then destroys it.
    QVERIFY(m_agent->waitUntilEnded(std::chrono::seconds(20)));
    m_agent.reset();
}

// Writes `body` behind a /bin/sh line as an executable file in the test folder and returns its
// path, which is what setAddProgram takes.
QString TestKeyLoading::writeScript(const QString &name, const QByteArray &body)
{
    // The stand-in gets no PATH: every program is named by its full path.
    return keyhaven::test::writeExecutable(m_dir.filePath(name), "#!/bin/sh\n" + body);
}

QString TestKeyLoading::recorder(const QString &prefix, int exitCode)
{
    const QByteArray base = m_dir.filePath(prefix).toUtf8();
    // $$ is the shell that runs the script, that is, the child itself. Its cmdline and environ are
    // NUL-separated, which is why tests build the expected values with '\0'. The last cat reads
    // input until it ends, so the whole passphrase write completes and the .stdin file holds
    // exactly the bytes that were sent.
    return writeScript(prefix + u".sh"_s, "/bin/cat /proc/$$/cmdline > '" + base +
                                              ".argv'\n"
                                              "/bin/cat /proc/$$/environ > '" +
                                              base +
                                              ".environ'\n"
                                              "/bin/cat /proc/$$/stat > '" +
                                              base +
                                              ".stat'\n"
                                              "/bin/cat > '" +
                                              base +
                                              ".stdin'\n"
                                              "exit " +
                                              QByteArray::number(exitCode) + "\n");
}

QByteArray TestKeyLoading::recorded(const QString &prefix, const QString &what) const
{
    return keyhaven::test::readFile(m_dir.filePath(prefix + u'.' + what));
}

bool TestKeyLoading::removeAllKeys() const
{
    // Gets only SSH_AUTH_SOCK, so nothing in the test's own environment changes what ssh-add does.
    QProcess remove;
    QProcessEnvironment environment;
    environment.insert(u"SSH_AUTH_SOCK"_s, *m_agent->authSocket());
    remove.setProcessEnvironment(environment);
    remove.start(u"/usr/bin/ssh-add"_s, {u"-D"_s});
    return remove.waitForFinished(30000) && remove.exitCode() == 0;
}

void TestKeyLoading::addsKeyWithItsPassphrase_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("passphrase");
    QTest::addColumn<bool>("added");
    QTest::addColumn<QString>("errorText"); // the message's text after the line break; %1: path

    QTest::newRow("ed25519, right passphrase")
        << u"id_ed25519"_s << u"correct horse"_s << true << QString();
    QTest::newRow("rsa, right passphrase")
        << u"id_rsa"_s << u"rsa pass phrase"_s << true << QString();
    QTest::newRow("no passphrase, any given")
        << u"id_plain"_s << u"whatever"_s << true << QString();
    // A key without a passphrase goes in whatever is written, the empty line included.
    QTest::newRow("no passphrase, empty given") << u"id_plain"_s << QString() << true << QString();
    QTest::newRow("non-ASCII passphrase")
        << u"id_unicode"_s << u"pässwörd €🔑"_s << true << QString();
    QTest::newRow("path with a space")
        << u"with space/id key"_s << u"spaced"_s << true << QString();
    // Wrong only by its first capital letter. The rsa row below is wrong only by a trailing space,
    // which shows that the passphrase is sent without trimming.
    QTest::newRow("ed25519, wrong passphrase")
        << u"id_ed25519"_s << u"Correct horse"_s << false << IncorrectPassphrase;
    QTest::newRow("rsa, wrong passphrase")
        << u"id_rsa"_s << u"rsa pass phrase "_s << false << IncorrectPassphrase;
    QTest::newRow("non-ASCII key, ASCII look-alike")
        << u"id_unicode"_s << u"passwort"_s << false << IncorrectPassphrase;
    // ssh-add gives up at the empty line without saying "Bad passphrase": its own text stays.
    QTest::newRow("passphrase wanted, empty given")
        << u"id_ed25519"_s << QString() << false << u"Enter passphrase for %1: "_s;
}

// addKey reports success at once and the agent holds the key at once, but failure text reaches
// m_messages only after the deferred calls run.
void TestKeyLoading::addsKeyWithItsPassphrase()
{
    QFETCH(QString, key);
    QFETCH(QString, passphrase);
    QFETCH(bool, added);
    QFETCH(QString, errorText);

    const QString path = keyPath(key);
    QCOMPARE(m_agent->addKey(path, passphrase), added);
    // The key of every row is in TestKeys, so find_if always finds one and the dereference is
    // valid.
    const auto comment = std::find_if(TestKeys.begin(), TestKeys.end(), [&](const TestKey &k) {
                             return k.name == key;
                         })->comment;
    QCOMPARE(loadedComments(), added ? QStringList{comment} : QStringList());

    QVERIFY(keyhaven::test::runDeferredCalls());
    if (added)
        QCOMPARE(m_messages.messages, QStringList());
    else
        QCOMPARE(m_messages.messages,
                 QStringList{addFailure(
                     path, 1, errorText.contains(u"%1"_s) ? errorText.arg(path) : errorText)});
}

void TestKeyLoading::keyThatIsNoRegularFileIsRefused_data()
{
    // What the key path names (%1: the test's key folder), and whether ssh-add is run for it.
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("refused");

    const QString fifo = keyPath(u"fifo"_s);
    // Creation is skipped when the entry already exists, so running the data function again does
    // not fail. The fifo and the two links stay in the keys folder.
    QVERIFY(QFileInfo::exists(fifo) || ::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
    const QString fifoLink = keyPath(u"link to fifo"_s);
    QVERIFY(QFileInfo(fifoLink).isSymLink() || QFile::link(fifo, fifoLink));
    const QString keyLink = keyPath(u"link to key"_s);
    QVERIFY(QFileInfo(keyLink).isSymLink() || QFile::link(keyPath(u"id_plain"_s), keyLink));

    // Refused rows must fail before any child starts. A pipe or /dev/zero could otherwise keep a
    // reader waiting or reading forever.
    QTest::newRow("named pipe") << fifo << true;
    QTest::newRow("link to a named pipe") << fifoLink << true;
    QTest::newRow("folder") << keyPath(u"with space"_s) << true;
    QTest::newRow("device that never ends") << u"/dev/zero"_s << true;
    // ssh-add's own business.
    QTest::newRow("link to a key file") << keyLink << false;
    // A path where nothing exists is not refused here: whether the key exists is left to ssh-add.
    QTest::newRow("nothing there") << keyPath(u"absent"_s) << false;
}

void TestKeyLoading::keyThatIsNoRegularFileIsRefused()
{
    QFETCH(QString, path);
    QFETCH(bool, refused);
    // Removes any recording left by an earlier row, so that a row which is refused cannot find a
    // file from a run that is not its own.
    QFile::remove(m_dir.filePath(u"refusal.argv"_s));
    m_agent->setAddProgram(recorder(u"refusal"_s, 1));
    auto restore = qScopeGuard([this] { m_agent->setAddProgram(keyhaven::agent::AddProgram); });

    QVERIFY(!m_agent->addKey(path, u"p"_s));
    QCOMPARE(recorded(u"refusal"_s, u"argv"_s) != "<no file>", !refused);
    QVERIFY(keyhaven::test::runDeferredCalls());
    if (refused) {
        QCOMPARE(m_messages.messages,
                 QStringList{
                     u"Attempt to add key \"%1\" refused: it is not a regular file."_s.arg(path)});
    } else {
        // Exit status 1 with empty text, because the recorder writes nothing to its error output.
        QCOMPARE(m_messages.messages, QStringList{addFailure(path, 1, QString())});
    }
}

void TestKeyLoading::missingKeyFileIsJudgedByExitStatus_data()
{
    QTest::addColumn<int>("passphraseSize");
    QTest::newRow("short passphrase") << 8;
    // Far more than a pipe holds: the write must meet the child's end.
    QTest::newRow("passphrase of 4 MiB") << 4 * 1024 * 1024;
}

// ssh-add finds no file and exits without reading the passphrase. addKey must still return, report
// ssh-add's status 1 and its text, and leave the agent usable.
void TestKeyLoading::missingKeyFileIsJudgedByExitStatus()
{
    QFETCH(int, passphraseSize);
    const QString path = keyPath(u"no such key"_s);
    QVERIFY(!m_agent->addKey(path, QString(passphraseSize, u'x')));
    QVERIFY(keyhaven::test::runDeferredCalls());
    QCOMPARE(m_messages.messages,
             QStringList{addFailure(path, 1, path + u": No such file or directory\n"_s)});
    // Still here, and the next key goes in as usual.
    QVERIFY(m_agent->addKey(keyPath(u"id_ed25519"_s), u"correct horse"_s));
    QCOMPARE(loadedComments(), QStringList{u"kh-ed25519"_s});
}

void TestKeyLoading::childThatClosedItsInputDoesNotEndUs()
{
    // The child closes its input, so every byte written after that meets a pipe without a reader;
    // it exits only later, so the write cannot miss it.
    m_agent->setAddProgram(writeScript(
        u"closes-input.sh"_s, "exec 0<&-\n/bin/sleep 0.3\necho 'gone early' >&2\nexit 3\n"));
    auto restore = qScopeGuard([this] { m_agent->setAddProgram(keyhaven::agent::AddProgram); });
    // 1 MiB of passphrase is written after the child closed its input. The failure still carries
    // the script's own status 3 and what it wrote to its error output.
    QVERIFY(!m_agent->addKey(u"/k/a"_s, QString(1024 * 1024, u'y')));
    QVERIFY(keyhaven::test::runDeferredCalls());
    QCOMPARE(m_messages.messages, QStringList{addFailure(u"/k/a"_s, 3, u"gone early\n"_s)});
}

// Two agents that never reached a running state: one never launched, one whose launch failed. Both
// share one recorder, and neither may start its add program.
void TestKeyLoading::agentNotValidRunsNothing()
{
    MessageRecorder messages;
    {
        // Each agent is destroyed at the end of its block, before runDeferredCalls, so the launch
        // report below is delivered after its agent is gone.
        SSHAgent neverLaunched(m_dir.filePath(u"unused.sock"_s), &messages);
        neverLaunched.setAddProgram(recorder(u"never"_s));
        QVERIFY(!neverLaunched.addKey(keyPath(u"id_plain"_s), u"x"_s));
    }
    {
        SSHAgent failed(m_dir.filePath(u"unused.sock"_s), &messages);
        // /bin/false exits with failure at once, so launch returns false.
        failed.setAgentProgram(u"/bin/false"_s);
        QVERIFY(!failed.launch());
        failed.setAddProgram(recorder(u"failed"_s));
        QVERIFY(!failed.addKey(keyPath(u"id_plain"_s), u"x"_s));
    }
    QVERIFY(keyhaven::test::runDeferredCalls());
    QCOMPARE(recorded(u"never"_s, u"argv"_s), QByteArray("<no file>"));
    QCOMPARE(recorded(u"failed"_s, u"argv"_s), QByteArray("<no file>"));
    // Only the failed launch said something.
    QCOMPARE(messages.messages.size(), 1);
    QVERIFY(messages.messages.first().startsWith(u"Attempt to launch"_s));
}

// The program path points at nothing. Only the start of the single report is compared, because the
// reason the system gives after ": " is not fixed here.
void TestKeyLoading::programThatCannotRunFailsWithOneMessage()
{
    const QString program = m_dir.filePath(u"no-such-ssh-add"_s);
    m_agent->setAddProgram(program);
    auto restore = qScopeGuard([this] { m_agent->setAddProgram(keyhaven::agent::AddProgram); });
    QVERIFY(!m_agent->addKey(u"/k/a"_s, u"p"_s));
    QVERIFY(keyhaven::test::runDeferredCalls());
    QCOMPARE(m_messages.messages.size(), 1);
    QVERIFY2(
        m_messages.messages.first().startsWith(u"Unable to run \""_s + program + u" /k/a\": "_s),
        qPrintable(m_messages.messages.first()));
}

// The script reads all of its input first, so the passphrase write has finished before it kills
// itself. SIGKILL's number 9 takes the place of the exit code in the report.
void TestKeyLoading::childKilledBySignalFails()
{
    // Like the program's own status, a signal that ended it counts as failure, with its number.
    m_agent->setAddProgram(writeScript(u"killed.sh"_s, "/bin/cat > /dev/null\nkill -KILL $$\n"));
    auto restore = qScopeGuard([this] { m_agent->setAddProgram(keyhaven::agent::AddProgram); });
    QVERIFY(!m_agent->addKey(u"/k/a"_s, u"p"_s));
    QVERIFY(keyhaven::test::runDeferredCalls());
    QCOMPARE(m_messages.messages, QStringList{addFailure(u"/k/a"_s, 9, QString())});
}

// The variables are set in the test process itself. Each run has its own recorder and files, so
// the second comparison is made against a fresh recording.
void TestKeyLoading::childGetsOneArgumentAndOnlyTheSocket()
{
    // Whatever the application's own environment holds.
    qputenv("KEYHAVEN_TEST_LEAK", "leak");
    // With DISPLAY and SSH_ASKPASS set, ssh-add may run an askpass program instead of reading its
    // input; the child must not see either of them.
    qputenv("DISPLAY", ":99");
    qputenv("SSH_ASKPASS", "/usr/bin/true");
    auto restore = qScopeGuard([this] {
        qunsetenv("KEYHAVEN_TEST_LEAK");
        qunsetenv("DISPLAY");
        qunsetenv("SSH_ASKPASS");
        m_agent->setAddProgram(keyhaven::agent::AddProgram);
    });

    const QString path = keyPath(u"with space/id key"_s);
    // The whole environment is a single NUL-terminated entry.
    const QByteArray environment = "SSH_AUTH_SOCK=" + m_agent->authSocket()->toUtf8() + '\0';
    for (const QString &prefix : {u"first"_s, u"second"_s}) {
        const QString script = recorder(prefix);
        m_agent->setAddProgram(script);
        QVERIFY(m_agent->addKey(path, u"p"_s));
        QCOMPARE(recorded(prefix, u"environ"_s), environment);
        // The shell, the script, then the one argument: the key path, spaces and all.
        QCOMPARE(recorded(prefix, u"argv"_s),
                 "/bin/sh\0"_ba + script.toUtf8() + '\0' + path.toUtf8() + '\0');
    }
    QVERIFY(keyhaven::test::runDeferredCalls());
    QCOMPARE(m_messages.messages, QStringList());
}

// Read as options, -D would delete every key and -x would lock the agent. The first report shows
// that the child was given "./-D", a path in the working folder.
void TestKeyLoading::accountThatLooksLikeAnOptionIsAPath()
{
    QVERIFY(m_agent->addKey(keyPath(u"id_ed25519"_s), u"correct horse"_s));
    QVERIFY(!m_agent->addKey(u"-D"_s, u"x"_s));
    QVERIFY(!m_agent->addKey(u"-x"_s, u"lock me"_s));
    // Neither deleted the loaded key nor locked the agent: both were taken as file names.
    QCOMPARE(loadedComments(), QStringList{u"kh-ed25519"_s});
    QVERIFY(keyhaven::test::runDeferredCalls());
    // Both fail, one report each; only the first report's text is checked.
    QCOMPARE(m_messages.messages.size(), 2);
    QVERIFY(m_messages.messages.first().startsWith(
        u"Attempt to add key \"-D\" using ssh-add failed with exit code 1:\n./-D: "_s));
}

// The expected input is the UTF-8 passphrase followed by two line feeds. An empty passphrase
// leaves only "\n\n", and "ä" becomes the two bytes C3 A4.
void TestKeyLoading::writesPassphraseAndTwoLineFeeds_data()
{
    QTest::addColumn<QString>("passphrase");
    QTest::addColumn<QByteArray>("input");
    QTest::newRow("ascii") << u"abc DEF 123 !$"_s << QByteArray("abc DEF 123 !$\n\n");
    QTest::newRow("empty") << QString() << QByteArray("\n\n");
    QTest::newRow("non-ASCII as UTF-8")
        << u"pässwörd €"_s << QByteArray("p\xc3\xa4ssw\xc3\xb6rd \xe2\x82\xac\n\n");
}

void TestKeyLoading::writesPassphraseAndTwoLineFeeds()
{
    QFETCH(QString, passphrase);
    QFETCH(QByteArray, input);
    m_agent->setAddProgram(recorder(u"input"_s));
    auto restore = qScopeGuard([this] { m_agent->setAddProgram(keyhaven::agent::AddProgram); });
    QVERIFY(m_agent->addKey(u"/k/a"_s, passphrase));
    QCOMPARE(recorded(u"input"_s, u"stdin"_s), input);
}

// The recorder's stat line shows which process group, session and terminal the child had while it
// ran.
void TestKeyLoading::runsWithoutControllingTerminal()
{
    m_agent->setAddProgram(recorder(u"session"_s));
    auto restore = qScopeGuard([this] { m_agent->setAddProgram(keyhaven::agent::AddProgram); });
    QVERIFY(m_agent->addKey(u"/k/a"_s, u"p"_s));
    // "pid (comm) state ppid pgrp session tty_nr ...": the child leads a session of its own,
    // which has no terminal.
    const QByteArray stat = recorded(u"session"_s, u"stat"_s);
    // The pid is the first field. The name in parentheses may hold spaces or ')', so the fields
    // are counted from the last ')' plus ") ". For "812 (sh) S 800 812 812 0 ...", fields[2] and
    // fields[3] are 812 and fields[4] is 0.
    const QByteArray pid = stat.left(stat.indexOf(' '));
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    QVERIFY2(fields.size() > 4, stat.constData());
    QCOMPARE(fields[2], pid);             // process group
    QCOMPARE(fields[3], pid);             // session
    QCOMPARE(fields[4], QByteArray("0")); // no controlling terminal
    // The child's session differs from the test's own, so it was not simply inherited.
    QVERIFY(::getsid(0) != pid.toInt());
}

// Only the exact words "Bad passphrase", found anywhere in the text and under any exit status,
// become IncorrectPassphrase. Other casings and other texts pass through unchanged.
void TestKeyLoading::replacesBadPassphraseText_data()
{
    QTest::addColumn<QByteArray>("errorOutput");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("text");

    QTest::newRow("ssh-add's wording")
        << QByteArray("Bad passphrase, try again for /k/a: ") << 1 << IncorrectPassphrase;
    QTest::newRow("phrase inside the text")
        << QByteArray("Enter passphrase for /k/a: Bad passphrase, try again for /k/a: \n") << 1
        << IncorrectPassphrase;
    QTest::newRow("phrase with another exit code")
        << QByteArray("xBad passphrasex") << 7 << IncorrectPassphrase;
    QTest::newRow("small letters stay")
        << QByteArray("bad passphrase, try again\n") << 1 << u"bad passphrase, try again\n"_s;
    QTest::newRow("capitals stay") << QByteArray("BAD PASSPHRASE\n") << 1 << u"BAD PASSPHRASE\n"_s;
    QTest::newRow("agent not reached")
        << QByteArray("Could not open a connection to your authentication agent.\n") << 2
        << u"Could not open a connection to your authentication agent.\n"_s;
    // Without error output, the message ends right after the colon and line break.
    QTest::newRow("nothing said") << QByteArray() << 4 << QString();
    QTest::newRow("non-ASCII error text")
        << QByteArray("cl\xc3\xa9 refus\xc3\xa9\xe2\x80\xa6") << 1 << u"clé refusé…"_s;
    // 100000 characters are cut to the first 4096, followed by a note of the 100000 - 4096 = 95904
    // left out.
    QTest::newRow("runaway error text is cut")
        << QByteArray(100000, 'e') << 1
        << QString(4096, u'e') + u"\n(95904 more characters not shown)"_s;
}

void TestKeyLoading::replacesBadPassphraseText()
{
    QFETCH(QByteArray, errorOutput);
    QFETCH(int, exitCode);
    QFETCH(QString, text);

    const QString errorFile = m_dir.filePath(u"error-output"_s);
    QVERIFY(keyhaven::test::writeFile(errorFile, errorOutput));
    m_agent->setAddProgram(writeScript(u"fails.sh"_s, "/bin/cat > /dev/null\n/bin/cat '" +
                                                          errorFile.toUtf8() + "' >&2\nexit " +
                                                          QByteArray::number(exitCode) + "\n"));
    auto restore = qScopeGuard([this] { m_agent->setAddProgram(keyhaven::agent::AddProgram); });
    // The quotes and the %1 in the key path must appear in the report literally; the %1 must not
    // be replaced.
    QVERIFY(!m_agent->addKey(u"/k/a \"quoted\" %1"_s, u"p"_s));
    QVERIFY(keyhaven::test::runDeferredCalls());
    QCOMPARE(m_messages.messages,
             QStringList{u"Attempt to add key \"/k/a \"quoted\" %1\" using ssh-add failed with "
                         u"exit code "_s +
                         QString::number(exitCode) + u":\n"_s + text});
}

// The wrong passphrase for the second key does not stop the third key from being tried and added.
void TestKeyLoading::threeKeysOfWhichTheSecondFails()
{
    // ssh-add itself, behind a stand-in that notes each key as it is run.
    const QByteArray runs = m_dir.filePath(u"runs"_s).toUtf8();
    QFile::remove(QString::fromUtf8(runs));
    m_agent->setAddProgram(
        writeScript(u"noting-ssh-add.sh"_s,
                    "printf '%s\\n' \"$1\" >> '" + runs + "'\nexec /usr/bin/ssh-add \"$@\"\n"));
    auto restore = qScopeGuard([this] { m_agent->setAddProgram(keyhaven::agent::AddProgram); });

    const QStringList keys{keyPath(u"id_ed25519"_s), keyPath(u"id_rsa"_s),
                           keyPath(u"with space/id key"_s)};
    QCOMPARE(m_agent->addKey(keys[0], u"correct horse"_s), true);
    QCOMPARE(m_agent->addKey(keys[1], u"not the rsa passphrase"_s), false);
    QCOMPARE(m_agent->addKey(keys[2], u"spaced"_s), true);

    QCOMPARE(QString::fromUtf8(keyhaven::test::readFile(QString::fromUtf8(runs))),
             keys.join(u'\n') + u'\n');
    QCOMPARE(loadedComments(), (QStringList{u"kh-ed25519"_s, u"kh-space"_s}));
    QVERIFY(keyhaven::test::runDeferredCalls());
    QCOMPARE(m_messages.messages, QStringList{addFailure(keys[1], 1, IncorrectPassphrase)});
}

// Two failures with different causes: a wrong passphrase, and a file that does not exist.
void TestKeyLoading::messagesComeLaterOnePerKey()
{
    const QString first = keyPath(u"id_rsa"_s);
    const QString second = keyPath(u"missing"_s);
    QVERIFY(!m_agent->addKey(first, u"wrong"_s));
    QVERIFY(!m_agent->addKey(second, u"wrong"_s));
    // Nothing has reached the delegate while the keys were being added.
    QCOMPARE(m_messages.messages, QStringList());
    QVERIFY(keyhaven::test::runDeferredCalls());
    QCOMPARE(m_messages.messages,
             (QStringList{addFailure(first, 1, IncorrectPassphrase),
                          addFailure(second, 1, second + u": No such file or directory\n"_s)}));
}

// Follows one passphrase through the child's arguments, environment and input, three runs of the
// real ssh-add and keychain lookups, and then searches every report and captured log line for it.
void TestKeyLoading::noPassphraseLeaks()
{
    const QString secret = u"Zebra-Secret-7341-ü"_s;
    const QByteArray secretBytes = secret.toUtf8();
    LogCapture log;
    auto restore = qScopeGuard([this] { m_agent->setAddProgram(keyhaven::agent::AddProgram); });

    // Neither the command line nor the environment of the child holds it; its input does.
    m_agent->setAddProgram(recorder(u"leak"_s, 1));
    QVERIFY(!m_agent->addKey(keyPath(u"id_ed25519"_s), secret));
    QVERIFY(!recorded(u"leak"_s, u"argv"_s).contains(secretBytes));
    QVERIFY(!recorded(u"leak"_s, u"environ"_s).contains(secretBytes));
    // The input holds exactly the passphrase and the two line feeds.
    QCOMPARE(recorded(u"leak"_s, u"stdin"_s), secretBytes + "\n\n");

    // The real program: a wrong passphrase, a missing key, a key that takes it.
    m_agent->setAddProgram(keyhaven::agent::AddProgram);
    QVERIFY(!m_agent->addKey(keyPath(u"id_rsa"_s), secret));
    QVERIFY(!m_agent->addKey(keyPath(u"missing"_s), secret));
    // id_plain has no passphrase, so it goes in with any passphrase given, this one included.
    QVERIFY(m_agent->addKey(keyPath(u"id_plain"_s), secret));

    // The keychain: a store that holds it, and single lookups that fail and succeed.
    const QList<std::pair<QString, QString>> item{{u"service"_s, u"keyhaven-leak-test"_s},
                                                  {u"account"_s, keyPath(u"id_rsa"_s)}};
    QVERIFY(keyhaven::test::storeItem(item, secretBytes));
    MessageRecorder keychainMessages;
    // The handler is created for the same service that the stored item names.
    QVERIFY(KeychainHandler::create(u"keyhaven-leak-test"_s, &keychainMessages));
    QCOMPARE(KeychainHandler::passphraseForService(u"keyhaven-leak-test"_s, keyPath(u"id_rsa"_s)),
             secret);
    // An account that was never stored yields no passphrase; this is the lookup that writes the
    // one log line counted below.
    QVERIFY(!KeychainHandler::passphraseForService(u"keyhaven-leak-test"_s, u"/k/none"_s));
    QVERIFY(keyhaven::test::clearItems(item));

    QVERIFY(keyhaven::test::runDeferredCalls());
    // Three reports: the recorder's exit 1, the wrong rsa passphrase and the missing key. The
    // successful add reports nothing.
    QCOMPARE(m_messages.messages.size(), 3);
    QCOMPARE(log.lines.size(), 1); // the failed lookup
    // Reports from the agent and from the keychain, together with the captured log, are all
    // searched for the secret.
    for (const QString &text : m_messages.messages + keychainMessages.messages + log.lines)
        QVERIFY2(!text.contains(secret), qPrintable(text));
}

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestKeyLoading)
#include "tst_keyloading.moc"
