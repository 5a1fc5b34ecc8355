// The log on standard error: the text of Qt's default handler, and where standard error is the
// stream that JOURNAL_STREAM names, sd-daemon's priority prefix on every line, for Keyhaven's
// messages and Qt's own alike.
#include "platform/Log.h"
#include "support/FileSupport.h"
#include "support/ProgramSupport.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <sys/stat.h>

using namespace keyhaven;

namespace {

// Marks "leave JOURNAL_STREAM out of the environment", as opposed to the "empty" row, which sets
// the variable to an empty value.
const QString Unset = QStringLiteral("<unset>");

// What the log writer writes, one priority for each line, in order: information, a warning, an
// error, debugging, a warning in a category, a warning of two lines, one of Qt's own warnings.
const QByteArrayList WriterPriorities{"<6>", "<4>", "<3>", "<7>", "<4>", "<4>", "<4>", "<4>"};

// The pair that JOURNAL_STREAM holds as "device:inode", read from stat.
struct FileId
{
    quint64 device = 0;
    quint64 inode = 0;
};

std::optional<FileId> fileId(const QString &path)
{
    struct stat info;
    // If stat fails, the result is nullopt; callers QVERIFY the result before using it.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return FileId{quint64(info.st_dev), quint64(info.st_ino)};
}

bool createEmpty(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate);
}

QByteArray prefixed(const QByteArray &plain, const QByteArrayList &priorities)
{
    // A text ending in a line feed splits into one more piece than it has lines. For example,
    // "a\nb\n" gives ["a", "b", ""], which with {"<6>", "<4>"} becomes "<6>a\n<4>b\n". The
    // two-line warning prints two lines, which is why WriterPriorities holds eight entries for
    // seven messages.
    QByteArrayList lines = plain.split('\n');
    if (lines.size() != priorities.size() + 1 || !lines.last().isEmpty())
        return "not one line for each priority:\n" + plain;
    lines.removeLast();
    QByteArray result;
    for (qsizetype i = 0; i < lines.size(); ++i)
        result += priorities[i] + lines[i] + '\n';
    return result;
}

} // namespace

// m_keyhaven and m_socket are set only by programLogsItsAlertAsWarning. cleanup runs after every
// test, so a test that fails midway still leaves no process or socket behind.
class TestLog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void priorityWhereStandardErrorIsTheJournal_data();
    void priorityWhereStandardErrorIsTheJournal();
    void programLogsItsAlertAsWarning();
    void textFromOutsideStaysOnItsLine_data();
    void textFromOutsideStaysOnItsLine();

private:
    // Runs the log writer with `arguments` and standard error on `errorFile`; its output.
    QByteArray runWriter(const QStringList &arguments, const QProcessEnvironment &environment,
                         const QString &errorFile);
    QProcessEnvironment environmentWith(const QString &journalStream,
                                        const QString &messagePattern) const;

    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_keyhaven;
    QString m_socket;
};

void TestLog::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

void TestLog::cleanup()
{
    if (m_keyhaven) {
        keyhaven::test::endProgram(*m_keyhaven);
        m_keyhaven.reset();
    }
    if (!m_socket.isEmpty()) {
        QVERIFY(test::stopAgentsServing(m_socket));
        QFile::remove(m_socket);
        m_socket.clear();
    }
}

QProcessEnvironment TestLog::environmentWith(const QString &journalStream,
                                             const QString &messagePattern) const
{
    // The three variables that change the log's format or filtering are removed from the inherited
    // environment, so values from the shell running the tests cannot leak in; then only what the
    // row asks for is set.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("JOURNAL_STREAM"));
    environment.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
    environment.remove(QStringLiteral("QT_LOGGING_RULES"));
    if (journalStream != Unset)
        environment.insert(QStringLiteral("JOURNAL_STREAM"), journalStream);
    if (!messagePattern.isEmpty())
        environment.insert(QStringLiteral("QT_MESSAGE_PATTERN"), messagePattern);
    return environment;
}

void TestLog::textFromOutsideStaysOnItsLine_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("logged");
    // Printable text, including non-ASCII letters, passes unchanged. Control characters, C1
    // controls and the line separator become backslash escapes, and a literal backslash is
    // doubled, so the two characters "\n" read back differently from an escaped line feed.
    QTest::newRow("plain") << QStringLiteral("/home/me/.ssh/id_ed25519 ü")
                           << QStringLiteral("/home/me/.ssh/id_ed25519 ü");
    QTest::newRow("a line feed that would forge an entry")
        << QStringLiteral("/k\nKey added: /other") << QStringLiteral("/k\\nKey added: /other");
    QTest::newRow("tab, carriage return, escape, delete")
        << QStringLiteral("a\tb\rc\x1b[31md\x7f") << QStringLiteral("a\\tb\\rc\\x1b[31md\\x7f");
    QTest::newRow("a backslash, so that escapes read back unambiguously")
        << QStringLiteral("C:\\n") << QStringLiteral("C:\\\\n");
    QTest::newRow("C1 control and line separator")
        << (QStringLiteral("x") + QChar(0x85) + QChar(0x2028) + QStringLiteral("y"))
        << QStringLiteral("x\\u0085\\u2028y");
}

void TestLog::textFromOutsideStaysOnItsLine()
{
    QFETCH(QString, text);
    QFETCH(QString, logged);
    QCOMPARE(platform::escapedForLog(text), logged);
}

QByteArray TestLog::runWriter(const QStringList &arguments, const QProcessEnvironment &environment,
                              const QString &errorFile)
{
    QProcess writer;
    writer.setProgram(QStringLiteral(KEYHAVEN_LOG_WRITER));
    writer.setArguments(arguments);
    writer.setProcessEnvironment(environment);
    writer.setStandardOutputFile(QProcess::nullDevice());
    // Appended to, so that the file keeps the identity that the environment may name.
    writer.setStandardErrorFile(errorFile, QIODevice::Append);
    writer.start();
    // The writer gets 20 seconds and is then killed. A failure returns a message instead of
    // output, so the caller's QCOMPARE prints it.
    if (!writer.waitForFinished(20000)) {
        writer.kill();
        writer.waitForFinished();
        return "the log writer did not end";
    }
    if (writer.exitStatus() != QProcess::NormalExit || writer.exitCode() != 0)
        return "the log writer failed";
    return test::readFile(errorFile);
}

void TestLog::priorityWhereStandardErrorIsTheJournal_data()
{
    // {dev} and {ino} stand for standard error's device and inode, {other} for the inode of
    // another file on the same device.
    QTest::addColumn<QString>("journalStream");
    QTest::addColumn<QString>("messagePattern");
    QTest::addColumn<bool>("toJournal");

    // The placeholders are filled in by the test itself. Only the exact "device:inode" of standard
    // error counts as the journal: a sign, trailing text, a missing part, another inode or another
    // device all give the plain text.
    QTest::newRow("names standard error") << "{dev}:{ino}" << QString() << true;
    QTest::newRow("names standard error, a message pattern")
        << "{dev}:{ino}"
        << "[%{type}] %{category}: %{message}" << true;
    QTest::newRow("unset") << Unset << QString() << false;
    QTest::newRow("unset, a message pattern")
        << Unset << "[%{type}] %{category}: %{message}" << false;
    QTest::newRow("empty") << QString() << QString() << false;
    QTest::newRow("names another file") << "{dev}:{other}" << QString() << false;
    QTest::newRow("names the inode on another device") << "{dev+1}:{ino}" << QString() << false;
    QTest::newRow("text after the inode") << "{dev}:{ino}x" << QString() << false;
    QTest::newRow("no device") << ":{ino}" << QString() << false;
    QTest::newRow("no inode") << "{dev}:" << QString() << false;
    QTest::newRow("a sign") << "+{dev}:{ino}" << QString() << false;
}

void TestLog::priorityWhereStandardErrorIsTheJournal()
{
    QFETCH(QString, journalStream);
    QFETCH(QString, messagePattern);
    QFETCH(bool, toJournal);

    const QString errorFile = m_dir.filePath(QStringLiteral("stderr"));
    const QString otherFile = m_dir.filePath(QStringLiteral("other"));
    const QString qtDefaultFile = m_dir.filePath(QStringLiteral("qt-default"));
    // Three separate empty files: `otherFile` only supplies a second inode on the same device, and
    // the baseline run writes to its own file, so it never touches the file that JOURNAL_STREAM
    // names.
    QVERIFY(createEmpty(errorFile) && createEmpty(otherFile) && createEmpty(qtDefaultFile));
    const std::optional<FileId> error = fileId(errorFile);
    const std::optional<FileId> other = fileId(otherFile);
    QVERIFY(error && other);
    // For example, with device 2049 and inode 131, "{dev}:{ino}" becomes "2049:131" and
    // "{dev+1}:{ino}" becomes "2050:131".
    journalStream.replace(QStringLiteral("{dev}"), QString::number(error->device))
        .replace(QStringLiteral("{dev+1}"), QString::number(error->device + 1))
        .replace(QStringLiteral("{ino}"), QString::number(error->inode))
        .replace(QStringLiteral("{other}"), QString::number(other->inode));

    // What Qt's default handler writes, with the same pattern.
    const QByteArray plain = runWriter({QStringLiteral("--qt-default")},
                                       environmentWith(Unset, messagePattern), qtDefaultFile);
    // Checks that the baseline holds both Keyhaven's first message and Qt's own warning from the
    // unnamed QFile, so the comparison below covers both kinds of message.
    QVERIFY2(plain.contains("information\n") && plain.contains("QFSFileEngine"), plain);

    const QByteArray written =
        runWriter({}, environmentWith(journalStream, messagePattern), errorFile);
    // Either the baseline exactly, or the baseline with each of its lines given its priority in
    // order.
    QCOMPARE(written, toJournal ? prefixed(plain, WriterPriorities) : plain);
}

void TestLog::programLogsItsAlertAsWarning()
{
    // Keyhaven without a display, a socket left over at its socket path: the alert goes to the
    // journal as a warning.
    m_socket = m_dir.filePath(QStringLiteral("agent.sock"));
    // A leftover socket at the configured path is what makes Keyhaven raise its "already exists"
    // alert.
    QVERIFY(test::makeStaleSocket(m_socket));
    {
        QSettings settings(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                               QStringLiteral("/Keyhaven/Keyhaven.conf"),
                           QSettings::IniFormat);
        // The closing scope destroys the QSettings, which writes the file before Keyhaven starts
        // and reads it.
        settings.setValue(QStringLiteral("SocketPath"), m_socket);
    }
    const QString errorFile = m_dir.filePath(QStringLiteral("keyhaven"));
    QVERIFY(createEmpty(errorFile));
    const std::optional<FileId> error = fileId(errorFile);
    QVERIFY(error);
    // JOURNAL_STREAM names Keyhaven's standard error file, so every line should carry a priority.
    // Removing the display variables and choosing the offscreen platform leave Keyhaven with no
    // display.
    QProcessEnvironment environment = environmentWith(
        QString::number(error->device) + u':' + QString::number(error->inode), QString());
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));

    m_keyhaven = std::make_unique<QProcess>();
    m_keyhaven->setProgram(QStringLiteral(KEYHAVEN_EXECUTABLE));
    m_keyhaven->setProcessEnvironment(environment);
    m_keyhaven->setStandardOutputFile(QProcess::nullDevice());
    m_keyhaven->setStandardErrorFile(errorFile, QIODevice::Append);
    m_keyhaven->start();
    QVERIFY(m_keyhaven->waitForStarted());

    const QByteArray alert =
        "<4>Alert, with no display to show it: Problem Initializing ssh-agent: The specified "
        "authorization socket path \"" +
        QFile::encodeName(m_socket) + "\" already exists.";
    QVERIFY2(test::waitUntil([&] {
                 // Waiting also ends if Keyhaven exits early; in either case a failure shows the
                 // log.
                 return test::readFile(errorFile).contains(alert) ||
                        m_keyhaven->state() == QProcess::NotRunning;
             }),
             test::readFile(errorFile));
    // Answered by itself: the socket is overwritten and the agent runs.
    QVERIFY2(test::waitUntil([this] { return test::agentsServing(m_socket).size() == 1; }),
             test::readFile(errorFile));
    m_keyhaven->terminate();
    QVERIFY(m_keyhaven->waitForFinished(20000));
    // After SIGTERM from terminate(), Keyhaven must exit with code 0.
    QCOMPARE(m_keyhaven->exitCode(), 0);

    const QByteArray log = test::readFile(errorFile);
    QVERIFY2(log.contains("<6>No display: Keyhaven runs without windows"), log);
    // Each alert once, and every line with its priority.
    QCOMPARE(log.count("Problem Initializing ssh-agent"), 1);
    // Every line must start with "<0>" through "<7>", Qt's own messages included.
    static const QRegularExpression priority(QStringLiteral("^<[0-7]>"));
    for (const QByteArray &line : log.split('\n')) {
        if (!line.isEmpty())
            QVERIFY2(priority.match(QString::fromUtf8(line)).hasMatch(), line);
    }
}

QTEST_GUILESS_MAIN(TestLog)
#include "tst_log.moc"
