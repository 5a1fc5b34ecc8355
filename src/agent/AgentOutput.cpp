/*
 * Parses an agent's C-shell output by moving one Scanner cursor through the text: seekUpTo passes
 * over the text before a name, match consumes the name, and readWord or readInteger take the value
 * that follows. parseAgentOutput does this first for the socket name and then for the process-id
 * name. It stops at the first step that fails, so a socket path read alone is still returned.
 * isCutFormOf uses the scanner's separators to tell whether a kept path is a requested path cut
 * short.
 */
#include "AgentOutput.h"

#include <limits>

namespace keyhaven::agent {
namespace {

bool isSeparator(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\r') ||
           c == QLatin1Char('\n') || c == QLatin1Char(';');
}

class Scanner
{
public:
    explicit Scanner(const QString &text) : m_text(text) {}

    void skipSeparators()
    {
        while (m_pos < m_text.size() && isSeparator(m_text.at(m_pos)))
            ++m_pos;
    }

    // Moves up to the next occurrence of `name`. Fails at the end of the text and when the name
    // stands right here, since nothing would be passed over.
    bool seekUpTo(QLatin1StringView name)
    {
        skipSeparators();
        if (m_pos >= m_text.size())
            return false;
        const qsizetype found = m_text.indexOf(name, m_pos, Qt::CaseInsensitive);
        // The name stands right after separators here, as in the Bourne form
        // "SSH_AUTH_SOCK=/tmp/a; export ...", so the text is refused.
        if (found == m_pos)
            return false;
        // A name that is not found moves the cursor to the end and still returns true; the match
        // that follows then fails there.
        m_pos = found < 0 ? m_text.size() : found;
        return true;
    }

    bool match(QLatin1StringView name)
    {
        skipSeparators();
        if (!QStringView(m_text).mid(m_pos).startsWith(name, Qt::CaseInsensitive))
            return false;
        m_pos += name.size();
        return true;
    }

    std::optional<QString> readWord()
    {
        skipSeparators();
        const qsizetype start = m_pos;
        while (m_pos < m_text.size() && !isSeparator(m_text.at(m_pos)))
            ++m_pos;
        if (m_pos == start)
            return std::nullopt;
        return m_text.mid(start, m_pos - start);
    }

    // An optional sign and one or more digits. Numbers beyond 64 bits are clamped; the caller
    // refuses anything outside its range anyway.
    std::optional<qint64> readInteger()
    {
        skipSeparators();
        qsizetype pos = m_pos;
        bool negative = false;
        if (pos < m_text.size() &&
            (m_text.at(pos) == QLatin1Char('-') || m_text.at(pos) == QLatin1Char('+'))) {
            negative = m_text.at(pos) == QLatin1Char('-');
            ++pos;
        }
        const qsizetype digitsStart = pos;
        qint64 value = 0;
        // The value is only grown while it is below max/10 - 9, so value * 10 + 9 cannot overflow.
        // Later digits are still consumed but ignored, which leaves a clamped value.
        constexpr qint64 limit = std::numeric_limits<qint64>::max() / 10 - 9;
        // isDigit also accepts digits of other scripts; the ASCII check keeps the '0' subtraction
        // a real digit value.
        while (pos < m_text.size() && m_text.at(pos).isDigit() && m_text.at(pos).unicode() < 128) {
            if (value < limit)
                value = value * 10 + (m_text.at(pos).unicode() - '0');
            ++pos;
        }
        if (pos == digitsStart)
            return std::nullopt;
        m_pos = pos;
        return negative ? -value : value;
    }

private:
    const QString &m_text;
    qsizetype m_pos = 0;
};

const QLatin1StringView kAuthSocketName("SSH_AUTH_SOCK");
const QLatin1StringView kAgentPidName("SSH_AGENT_PID");

} // namespace

AgentOutput parseAgentOutput(const QString &output)
{
    AgentOutput result;
    Scanner scanner(output);
    if (!scanner.seekUpTo(kAuthSocketName) || !scanner.match(kAuthSocketName))
        return result;
    result.authSocket = scanner.readWord();
    if (!result.authSocket)
        return result;
    if (!scanner.seekUpTo(kAgentPidName) || !scanner.match(kAgentPidName))
        return result;
    const std::optional<qint64> pid = scanner.readInteger();
    // For "SSH_AGENT_PID 0", "-5" or "4294967296", agentPID stays empty while the socket path
    // already read is kept.
    if (pid && *pid > 0 && *pid <= std::numeric_limits<qint32>::max())
        result.agentPID = static_cast<qint32>(*pid);
    return result;
}

bool isCutFormOf(const QString &read, const QString &requested)
{
    // An equal or empty read path is no cut form, since nothing was cut off.
    if (read.isEmpty() || read == requested)
        return false;
    qsizetype start = 0;
    while (start < requested.size() && isSeparator(requested.at(start)))
        ++start;
    const QStringView rest = QStringView(requested).mid(start);
    // Requested " /tmp/a b" and read "/tmp/a": start is 1, rest "/tmp/a b" begins with read, and
    // rest.at(6) is a space, so the result is true.
    return rest.startsWith(read) &&
           (rest.size() == read.size() || isSeparator(rest.at(read.size())));
}

} // namespace keyhaven::agent
