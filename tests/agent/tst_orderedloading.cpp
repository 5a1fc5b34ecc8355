// Several keys at once (SSHAgent::addKeys): keys made by ssh-keygen with very different
// derivation costs, so that their ssh-add finish out of order; a real ssh-agent, whose own order
// `ssh-add -l` shows; stand-ins for ssh-add where a test must be a stranger at the loading socket,
// count the children at work, or send the quit.

#include "AgentMessages.h"
#include "agent/KeyLoader.h"
#include "agent/SSHAgent.h"
#include "platform/TerminationSignals.h"
#include "support/FileSupport.h"
#include "support/LogCapture.h"
#include "support/SshKeys.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

using keyhaven::agent::KeyAddResult;
using keyhaven::agent::KeyToAdd;
using keyhaven::agent::SSHAgent;
using keyhaven::test::addFailure;
using keyhaven::test::IncorrectPassphrase;
using keyhaven::test::MessageRecorder;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// A key of the tests: its derivation cost decides when its ssh-add is done.
struct TestKey
{
    QString name;
    int rounds; // ssh-keygen -a
};

// Two slow keys (about a second and a half each here) and four quick ones.
const QList<TestKey> TestKeys = {
    {u"slow1"_s, 200}, {u"slow2"_s, 200}, {u"quick1"_s, 16},
    {u"quick2"_s, 16}, {u"quick3"_s, 16}, {u"quick4"_s, 16},
};

QString passphraseOf(const QString &name)
{
    return u"passphrase of "_s + name;
}

QString listed(const QString &name, bool certificate = false)
{
    return name + (certificate ? u" (ED25519-CERT)"_s : u" (ED25519)"_s);
}

} // namespace

class TestOrderedLoading : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void withoutOrderTheKeysArriveAsTheyFinish();
    void keysReachTheAgentInTheListsOrder_data();
    void keysReachTheAgentInTheListsOrder();
    void failedKeyGivesItsMessageInItsPlace_data();
    void failedKeyGivesItsMessageInItsPlace();
    void certificateFollowsItsKey();
    void onlyItsOwnChildrenReachTheAgent_data();
    void onlyItsOwnChildrenReachTheAgent();
    void atMostTheGivenNumberRunAtOnce_data();
    void atMostTheGivenNumberRunAtOnce();
    void quitEndsTheLoad();
    void foldersLeftByEndedLoadsGo();

private:
    QString keyPath(const QString &name) const { return m_keys.filePath(name); }
    QList<KeyToAdd> keysNamed(const QStringList &names) const;
    QString writeScript(const QString &name, const QByteArray &body);
    QStringList loadedInOrder() const
    {
        return keyhaven::test::agentKeysInOrder(*m_agent->authSocket());
    }
    bool removeAllKeys() const;

    QTemporaryDir m_dir;
    QDir m_keys;
    MessageRecorder m_messages;
    std::unique_ptr<SSHAgent> m_agent;
};

void TestOrderedLoading::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_keys = QDir(m_dir.filePath(u"keys"_s));
    for (const TestKey &key : TestKeys) {
        QVERIFY(keyhaven::test::makeKey(
            keyPath(key.name),
            {.passphrase = passphraseOf(key.name), .comment = key.name, .rounds = key.rounds}));
    }
    m_agent = std::make_unique<SSHAgent>(m_dir.filePath(u"agent.sock"_s), &m_messages);
    QVERIFY(m_agent->launch());
    QCOMPARE(loadedInOrder(), QStringList());
}

void TestOrderedLoading::init()
{
    m_messages.messages.clear();
    m_agent->setAddProgram(keyhaven::agent::AddProgram);
    m_agent->setAddConcurrency(0);
}

void TestOrderedLoading::cleanup()
{
    QVERIFY(keyhaven::test::runDeferredCalls());
    QVERIFY(removeAllKeys());
    // Every child was reaped, and the loading socket's folder went with the load.
    QCOMPARE(keyhaven::test::childrenOf(::getpid()), QList<pid_t>());
    QCOMPARE(QDir(qEnvironmentVariable("XDG_RUNTIME_DIR"))
                 .entryList({u"keyhaven-load-*"_s}, QDir::AllEntries | QDir::Hidden),
             QStringList());
}

void TestOrderedLoading::cleanupTestCase()
{
    if (!m_agent)
        return;
    m_agent->shutdown();
    QVERIFY(m_agent->waitUntilEnded(20s));
    m_agent.reset();
}

QList<KeyToAdd> TestOrderedLoading::keysNamed(const QStringList &names) const
{
    QList<KeyToAdd> keys;
    for (const QString &name : names)
        keys.append({keyPath(name), passphraseOf(name), {}});
    return keys;
}

QString TestOrderedLoading::writeScript(const QString &name, const QByteArray &body)
{
    return keyhaven::test::writeExecutable(m_dir.filePath(name), "#!/bin/sh\n" + body);
}

bool TestOrderedLoading::removeAllKeys() const
{
    QProcess remove;
    QProcessEnvironment environment;
    environment.insert(u"SSH_AUTH_SOCK"_s, *m_agent->authSocket());
    remove.setProcessEnvironment(environment);
    remove.start(u"/usr/bin/ssh-add"_s, {u"-D"_s});
    return remove.waitForFinished(30000) && remove.exitCode() == 0;
}

void TestOrderedLoading::withoutOrderTheKeysArriveAsTheyFinish()
{
    // The control for the tests below: ssh-add for each key, all at once and straight to the
    // agent, add the quick keys before the slow one that comes first in the list.
    QList<QProcess *> runs;
    const auto reap = qScopeGuard([&runs] {
        for (QProcess *run : std::as_const(runs)) {
            run->kill();
            run->waitForFinished();
            delete run;
        }
    });
    QProcessEnvironment environment;
    environment.insert(u"SSH_AUTH_SOCK"_s, *m_agent->authSocket());
    for (const QString &name : {u"slow1"_s, u"quick1"_s, u"quick2"_s}) {
        auto *run = new QProcess;
        runs << run;
        run->setProcessEnvironment(environment);
        run->setChildProcessModifier([] { ::setsid(); });
        run->start(u"/usr/bin/ssh-add"_s, {keyPath(name)});
        QVERIFY(run->waitForStarted());
        run->write(passphraseOf(name).toUtf8() + "\n\n");
        // Written now, not when the test waits for this one.
        QVERIFY(run->waitForBytesWritten());
        run->closeWriteChannel();
    }
    for (QProcess *run : std::as_const(runs)) {
        QVERIFY(run->waitForFinished(60000));
        QCOMPARE(run->exitCode(), 0);
    }
    QCOMPARE(loadedInOrder().last(), listed(u"slow1"_s));
}

void TestOrderedLoading::keysReachTheAgentInTheListsOrder_data()
{
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<int>("concurrency");
    QTest::addColumn<QStringList>("options"); // ssh-add's, for every key

    QTest::newRow("slow key first, all at once")
        << QStringList{u"slow1"_s, u"quick1"_s, u"quick2"_s, u"quick3"_s} << 4 << QStringList();
    QTest::newRow("slow keys between quick ones, two at a time")
        << QStringList{u"quick1"_s, u"slow1"_s, u"quick2"_s, u"slow2"_s, u"quick3"_s} << 2
        << QStringList();
    QTest::newRow("more keys than at once")
        << QStringList{u"slow1"_s, u"quick1"_s, u"quick2"_s, u"slow2"_s, u"quick3"_s, u"quick4"_s}
        << 3 << QStringList();
    QTest::newRow("one at a time") << QStringList{u"slow1"_s, u"quick1"_s} << 1 << QStringList();
    QTest::newRow("one per core") << QStringList{u"slow1"_s, u"quick1"_s, u"quick2"_s, u"quick3"_s}
                                  << 0 << QStringList();
    // A lifetime makes each add a constrained one, a request of its own type.
    QTest::newRow("with a lifetime, slow key first")
        << QStringList{u"slow1"_s, u"quick1"_s, u"quick2"_s} << 3
        << QStringList{u"-t"_s, u"3600"_s};
}

void TestOrderedLoading::keysReachTheAgentInTheListsOrder()
{
    QFETCH(QStringList, keys);
    QFETCH(int, concurrency);
    QFETCH(QStringList, options);
    m_agent->setAddConcurrency(concurrency);

    QList<KeyToAdd> list = keysNamed(keys);
    for (KeyToAdd &key : list)
        key.options = options;
    const std::vector<KeyAddResult> results = m_agent->addKeys(list);
    QCOMPARE(results.size(), std::size_t(keys.size()));
    for (const KeyAddResult &result : results) {
        QVERIFY(result.tried);
        QCOMPARE(result.failure, std::nullopt);
    }
    QStringList expected;
    for (const QString &name : std::as_const(keys))
        expected << listed(name);
    QCOMPARE(loadedInOrder(), expected);
    QVERIFY(keyhaven::test::runDeferredCalls());
    QCOMPARE(m_messages.messages, QStringList());
}

void TestOrderedLoading::failedKeyGivesItsMessageInItsPlace_data()
{
    // The keys, each loaded with its passphrase unless the row says otherwise.
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QString>("wrongPassphrase"); // the key given a wrong one
    // The messages in order; %1 is the key folder.
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QStringList>("loaded");

    QTest::newRow("wrong passphrase in the middle")
        << QStringList{u"quick1"_s, u"quick2"_s, u"quick3"_s} << u"quick2"_s
        << QStringList{addFailure(u"%1/quick2"_s, 1, IncorrectPassphrase)}
        << QStringList{u"quick1"_s, u"quick3"_s};
    QTest::newRow("slow key with a wrong passphrase holds the others only until it fails")
        << QStringList{u"quick1"_s, u"slow1"_s, u"quick2"_s, u"quick3"_s} << u"slow1"_s
        << QStringList{addFailure(u"%1/slow1"_s, 1, IncorrectPassphrase)}
        << QStringList{u"quick1"_s, u"quick2"_s, u"quick3"_s};
    QTest::newRow("missing file in the middle, behind a slow key")
        << QStringList{u"slow1"_s, u"missing"_s, u"quick1"_s} << QString()
        << QStringList{addFailure(u"%1/missing"_s, 1, u"%1/missing: No such file or directory\n"_s)}
        << QStringList{u"slow1"_s, u"quick1"_s};
    QTest::newRow("two failures, each in its place")
        << QStringList{u"slow2"_s, u"missing"_s, u"quick1"_s, u"quick2"_s, u"folder"_s}
        << u"quick2"_s
        << QStringList{addFailure(u"%1/missing"_s, 1, u"%1/missing: No such file or directory\n"_s),
                       addFailure(u"%1/quick2"_s, 1, IncorrectPassphrase),
                       u"Attempt to add key \"%1/folder\" refused: it is not a regular file."_s}
        << QStringList{u"slow2"_s, u"quick1"_s};
}

void TestOrderedLoading::failedKeyGivesItsMessageInItsPlace()
{
    QFETCH(QStringList, keys);
    QFETCH(QString, wrongPassphrase);
    QFETCH(QStringList, messages);
    QFETCH(QStringList, loaded);
    QVERIFY(QDir().mkpath(keyPath(u"folder"_s)));

    QList<KeyToAdd> list = keysNamed(keys);
    for (KeyToAdd &key : list) {
        if (key.keyPath == keyPath(wrongPassphrase))
            key.password = u"not its passphrase"_s;
    }
    const std::vector<KeyAddResult> results = m_agent->addKeys(list);
    QStringList expected;
    for (const QString &name : std::as_const(loaded))
        expected << listed(name);
    QCOMPARE(loadedInOrder(), expected);

    for (QString &message : messages)
        message.replace(u"%1"_s, m_keys.path());
    QStringList failures;
    for (const KeyAddResult &result : results) {
        QVERIFY(result.tried);
        if (result.failure)
            failures << *result.failure;
    }
    QCOMPARE(failures, messages);
    // They reach the delegate later, in the same order.
    QCOMPARE(m_messages.messages, QStringList());
    QVERIFY(keyhaven::test::runDeferredCalls());
    QCOMPARE(m_messages.messages, messages);
}

void TestOrderedLoading::certificateFollowsItsKey()
{
    // A certificate beside the slow key and beside a quick one: ssh-add adds each right after
    // its key, through the same connection.
    const QString ca = m_dir.filePath(u"ca"_s);
    QVERIFY(keyhaven::test::makeKey(ca, {.passphrase = QString(), .comment = u"ca"_s}));
    for (const QString &name : {u"slow1"_s, u"quick1"_s}) {
        QProcess sign;
        sign.start(u"/usr/bin/ssh-keygen"_s, {u"-q"_s, u"-s"_s, ca, u"-I"_s, name, u"-n"_s,
                                              u"someone"_s, keyPath(name) + u".pub"_s});
        QVERIFY(sign.waitForFinished(30000));
        QCOMPARE(sign.exitCode(), 0);
    }
    const auto removeCertificates = qScopeGuard([this] {
        QFile::remove(keyPath(u"slow1-cert.pub"_s));
        QFile::remove(keyPath(u"quick1-cert.pub"_s));
    });

    const std::vector<KeyAddResult> results =
        m_agent->addKeys(keysNamed({u"slow1"_s, u"quick1"_s, u"quick2"_s}));
    QCOMPARE(results.size(), std::size_t(3));
    QCOMPARE(loadedInOrder(),
             (QStringList{listed(u"slow1"_s), listed(u"slow1"_s, true), listed(u"quick1"_s),
                          listed(u"quick1"_s, true), listed(u"quick2"_s)}));
}

void TestOrderedLoading::onlyItsOwnChildrenReachTheAgent_data()
{
    // What the stand-in does with the key "probe": it lists the agent's keys through the loading
    // socket, as the process that the row names.
    QTest::addColumn<QByteArray>("probe");
    QTest::addColumn<bool>("admitted");
    QTest::addColumn<bool>("needsRoot");

    QTest::newRow("Keyhaven's own child")
        << QByteArray("exec /usr/bin/ssh-add -l") << true << false;
    QTest::newRow("a process of the user that Keyhaven did not start")
        << QByteArray("/usr/bin/ssh-add -l\nexit $?") << false << false;
    // The folder keeps other users out; one that may pass it (root's right to read every
    // folder, kept) still does not get in.
    QTest::newRow("Keyhaven's child under another user")
        << QByteArray("exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups "
                      "--inh-caps=+dac_override,+dac_read_search "
                      "--ambient-caps=+dac_override,+dac_read_search /usr/bin/ssh-add -l")
        << false << true;
}

void TestOrderedLoading::onlyItsOwnChildrenReachTheAgent()
{
    QFETCH(QByteArray, probe);
    QFETCH(bool, admitted);
    QFETCH(bool, needsRoot);
    if (needsRoot && ::geteuid() != 0)
        QSKIP("only root can start a process under another user");

    // The agent holds a key, so that a probe that gets in lists it and exits with status 0.
    QVERIFY(m_agent->addKey(keyPath(u"quick1"_s), passphraseOf(u"quick1"_s)));
    const QByteArray folderMode = m_dir.filePath(u"folder-mode"_s).toUtf8();
    m_agent->setAddProgram(
        writeScript(u"probing-ssh-add"_s, "/usr/bin/stat -c %a \"${SSH_AUTH_SOCK%/*}\" > '" +
                                              folderMode + "'\ncase $1 in\n*/probe) " + probe +
                                              ";;\n*) exec /usr/bin/ssh-add \"$@\";;\nesac\n"));
    m_agent->setAddConcurrency(2);

    keyhaven::test::LogCapture log;
    QList<KeyToAdd> keys = keysNamed({u"quick2"_s});
    keys.prepend({keyPath(u"probe"_s), QString(), {}});
    const std::vector<KeyAddResult> results = m_agent->addKeys(keys);

    // A folder that only the user can enter.
    QCOMPARE(keyhaven::test::readFile(QString::fromUtf8(folderMode)), QByteArray("700\n"));
    QCOMPARE(results[0].failure.has_value(), !admitted);
    if (!admitted) {
        // Its connection was closed before or after it asked (communication with the agent
        // failed, or SIGPIPE): it could not list the key.
        QCOMPARE(log.lines.size(), 1);
        QVERIFY2(log.lines.first().startsWith(
                     u"Refused a connection to the key-loading socket from process "_s),
                 qPrintable(log.lines.first()));
    } else {
        QCOMPARE(log.lines, QStringList());
    }
    // The key after it goes in as usual.
    QCOMPARE(results[1].failure, std::nullopt);
    QCOMPARE(loadedInOrder(), (QStringList{listed(u"quick1"_s), listed(u"quick2"_s)}));
}

void TestOrderedLoading::atMostTheGivenNumberRunAtOnce_data()
{
    QTest::addColumn<int>("concurrency");
    QTest::newRow("one") << 1;
    QTest::newRow("two") << 2;
    QTest::newRow("three") << 3;
}

void TestOrderedLoading::atMostTheGivenNumberRunAtOnce()
{
    QFETCH(int, concurrency);
    // Each child notes its start and its end around real work (deriving its key from the file).
    const QByteArray runs = m_dir.filePath(u"runs-%1"_s.arg(concurrency)).toUtf8();
    m_agent->setAddProgram(writeScript(u"counted-%1"_s.arg(concurrency),
                                       "echo start >> '" + runs +
                                           "'\nread -r passphrase\n/usr/bin/ssh-keygen -y -P "
                                           "\"$passphrase\" -f \"$1\" > /dev/null\necho end >> '" +
                                           runs + "'\n"));
    m_agent->setAddConcurrency(concurrency);

    const QStringList names{u"quick1"_s, u"quick2"_s, u"quick3"_s, u"quick4"_s, u"quick1"_s};
    const std::vector<KeyAddResult> results = m_agent->addKeys(keysNamed(names));
    for (const KeyAddResult &result : results)
        QCOMPARE(result.failure, std::nullopt);

    int running = 0;
    int most = 0;
    const QByteArrayList lines = keyhaven::test::readFile(QString::fromUtf8(runs)).split('\n');
    for (const QByteArray &line : lines) {
        running += line == "start" ? 1 : line == "end" ? -1 : 0;
        most = std::max(most, running);
    }
    QCOMPARE(lines.count("start"), names.size());
    QCOMPARE(lines.count("end"), names.size());
    // The first ones are started together, and each takes far longer than a start.
    QCOMPARE(most, concurrency);
}

void TestOrderedLoading::quitEndsTheLoad()
{
    // The first key's child sends the quit and then never finishes; the others are done with
    // their keys by then, or are deriving them.
    m_agent->setAddProgram(writeScript(
        u"quitting-ssh-add"_s, "case $1 in\n*/quit) /bin/kill -TERM $PPID\nexec /bin/sleep 1000;;\n"
                               "*) exec /usr/bin/ssh-add \"$@\";;\nesac\n"));
    m_agent->setAddConcurrency(3);
    // Only the quit ends the first child; a load that went on after it would report it stopped
    // at this limit.
    m_agent->setAddTimeLimit(30s);

    QList<int> handedOn;
    keyhaven::platform::TerminationSignalWatcher watcher(
        [&handedOn](int signal) { handedOn << signal; });
    QVERIFY(watcher.isActive());
    QList<KeyToAdd> keys = keysNamed({u"quick1"_s, u"quick2"_s});
    keys.prepend({keyPath(u"quit"_s), QString(), {}});
    const std::vector<KeyAddResult> results = m_agent->addKeys(keys);

    // Cut short: no message, and the keys after it are not tried, nor in the agent.
    QCOMPARE(results.size(), std::size_t(3));
    QVERIFY(results[0].tried);
    QCOMPARE(results[0].failure, std::nullopt);
    QVERIFY(!results[1].tried);
    QVERIFY(!results[2].tried);
    QCOMPARE(loadedInOrder(), QStringList());
    QCOMPARE(keyhaven::test::childrenOf(::getpid()), QList<pid_t>());
    QVERIFY(keyhaven::test::runDeferredCalls());
    QCOMPARE(m_messages.messages, QStringList());
    QCOMPARE(handedOn, QList<int>{SIGTERM});
}

void TestOrderedLoading::foldersLeftByEndedLoadsGo()
{
    // What a Keyhaven killed during a load leaves (its process gone), and a folder of a load
    // that still runs (this test's parent stands in for it).
    QProcess ended;
    ended.start(u"/bin/cat"_s);
    QVERIFY(ended.waitForStarted());
    const qint64 endedPid = ended.processId();
    ended.closeWriteChannel();
    QVERIFY(ended.waitForFinished());
    const QDir runtime(qEnvironmentVariable("XDG_RUNTIME_DIR"));
    const QString left = u"keyhaven-load-%1-AbCdEf"_s.arg(endedPid);
    const QString running = u"keyhaven-load-%1-GhIjKl"_s.arg(::getppid());
    for (const QString &folder : {left, running}) {
        QVERIFY(runtime.mkdir(folder));
        QVERIFY(keyhaven::test::makeStaleSocket(runtime.filePath(folder + u"/agent"_s)));
    }
    const auto removeRunning =
        qScopeGuard([&] { QDir(runtime.filePath(running)).removeRecursively(); });

    m_agent->setAddConcurrency(2);
    const std::vector<KeyAddResult> results =
        m_agent->addKeys(keysNamed({u"quick1"_s, u"quick2"_s}));
    QCOMPARE(results[1].failure, std::nullopt);
    QVERIFY(!runtime.exists(left));
    QVERIFY(QFileInfo::exists(runtime.filePath(running + u"/agent"_s)));
}

QTEST_GUILESS_MAIN(TestOrderedLoading)
#include "tst_orderedloading.moc"
