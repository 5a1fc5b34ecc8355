#include "Log.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDebug>
#include <QLoggingCategory>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace keyhaven::platform {
namespace {

// sd-daemon's priorities (syslog's levels).
char priorityOf(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return '7';
    case QtInfoMsg:
        return '6';
    case QtWarningMsg:
        return '4';
    case QtCriticalMsg:
        return '3';
    case QtFatalMsg:
        return '2';
    }
    return '6';
}

struct StreamId
{
    quint64 device = 0;
    quint64 inode = 0;
    friend bool operator==(const StreamId &, const StreamId &) = default;
};

// JOURNAL_STREAM's form: "<device>:<inode>", both in decimal.
std::optional<StreamId> parseJournalStream(QByteArrayView value)
{
    const char *const end = value.data() + value.size();
    const auto number = [end](const char *from, quint64 &into) -> const char * {
        if (from == end || *from < '0' || *from > '9')
            return nullptr;
        const auto [next, error] = std::from_chars(from, end, into);
        return error == std::errc() ? next : nullptr;
    };
    StreamId id;
    const char *colon = number(value.data(), id.device);
    if (colon == nullptr || colon == end || *colon != ':')
        return std::nullopt;
    if (number(colon + 1, id.inode) != end)
        return std::nullopt;
    return id;
}

// The variable is inherited: only where standard error is the very stream it names does the
// journal read what is written there.
bool findStandardErrorIsJournal()
{
    const char *value = std::getenv("JOURNAL_STREAM");
    if (value == nullptr)
        return false;
    const std::optional<StreamId> named = parseJournalStream(QByteArrayView(value));
    struct stat info;
    if (!named || ::fstat(STDERR_FILENO, &info) != 0)
        return false;
    return *named == StreamId{quint64(info.st_dev), quint64(info.st_ino)};
}

QByteArray logRecord(QtMsgType type, const QString &formattedMessage, bool toJournal)
{
    const QByteArray text = formattedMessage.toLocal8Bit();
    if (!toJournal)
        return text + '\n';
    // The journal makes each line an entry of its own: each carries the priority.
    const char prefix[] = {'<', priorityOf(type), '>'};
    QByteArray record;
    for (QByteArrayView line : text.split('\n')) {
        record.append(prefix, sizeof prefix);
        record.append(line);
        record.append('\n');
    }
    return record;
}

void writeAll(int fd, QByteArrayView data)
{
    while (!data.isEmpty()) {
        const ssize_t written = ::write(fd, data.data(), size_t(data.size()));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return; // nowhere left to report it
        data = data.sliced(written);
    }
}

// Found once, and never again: standard error stays where it is, and the environment is not read
// while another thread may change it (installLogMessageHandler finds it before Qt starts any).
bool standardErrorIsJournal()
{
    static const bool journal = findStandardErrorIsJournal();
    return journal;
}

void writeMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // The text that Qt's default handler writes, QT_MESSAGE_PATTERN included.
    const QString formatted = qFormatLogMessage(type, context, message);
    if (formatted.isNull())
        return;
    // One write per message, so that lines of other threads or processes do not cut into it.
    writeAll(STDERR_FILENO, logRecord(type, formatted, standardErrorIsJournal()));
}

void logAt(QtMsgType type, const QString &line)
{
    QMessageLogger logger;
    switch (type) {
    case QtWarningMsg:
        logger.warning().noquote() << line;
        break;
    case QtCriticalMsg:
        logger.critical().noquote() << line;
        break;
    default:
        logger.info().noquote() << line;
        break;
    }
}

} // namespace

QString escapedForLog(const QString &text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        if (c == u'\\')
            escaped += QStringLiteral("\\\\");
        else if (c == u'\n')
            escaped += QStringLiteral("\\n");
        else if (c == u'\t')
            escaped += QStringLiteral("\\t");
        else if (c == u'\r')
            escaped += QStringLiteral("\\r");
        else if (c.unicode() < 0x80 && c.category() == QChar::Other_Control)
            escaped += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else if (c.category() == QChar::Other_Control || c.category() == QChar::Separator_Line ||
                 c.category() == QChar::Separator_Paragraph)
            escaped += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            escaped += c;
    }
    return escaped;
}

void logLine(const QString &line)
{
    logAt(QtInfoMsg, line);
}

void logWarning(const QString &line)
{
    logAt(QtWarningMsg, line);
}

void logError(const QString &line)
{
    logAt(QtCriticalMsg, line);
}

void installLogMessageHandler()
{
    standardErrorIsJournal();
    qInstallMessageHandler(writeMessage);
}

} // namespace keyhaven::platform
