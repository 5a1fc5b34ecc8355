// libFuzzer target for keyhaven::agent::parseAgentOutput: whatever the agent program prints,
// the parser must not crash, and what it calls a complete result must name a usable agent.

#include "agent/AgentOutput.h"

#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

bool isSeparator(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\r') ||
           c == QLatin1Char('\n') || c == QLatin1Char(';');
}

[[noreturn]] void fail(const char *what, const QString &input)
{
    std::fprintf(stderr, "parseAgentOutput: %s\ninput: %s\n", what, input.toUtf8().constData());
    std::abort();
}

void check(const QString &input)
{
    const keyhaven::agent::AgentOutput result = keyhaven::agent::parseAgentOutput(input);

    if (result.agentPID && !result.authSocket)
        fail("a process id without a socket", input);
    if (result.authSocket && result.authSocket->isEmpty())
        fail("an empty socket path", input);
    if (result.authSocket) {
        for (const QChar c : *result.authSocket) {
            if (isSeparator(c))
                fail("a separator inside the socket path", input);
        }
        // The path is a piece of the input, never made up.
        if (!input.contains(*result.authSocket))
            fail("a socket path that is not in the input", input);
    }
    if (result.isComplete()) {
        const qint32 pid = *result.agentPID;
        if (pid < 1 || pid > std::numeric_limits<qint32>::max())
            fail("a process id outside 1..INT32_MAX", input);
        // The numbers of a complete result come from the text after the socket's name.
        if (!input.contains(QString::number(pid)))
            fail("a process id that is not in the input", input);
    }

    // The parser is a function of the text alone.
    const keyhaven::agent::AgentOutput again = keyhaven::agent::parseAgentOutput(input);
    if (again.authSocket != result.authSocket || again.agentPID != result.agentPID)
        fail("two different results for one text", input);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto *bytes = reinterpret_cast<const char *>(data);
    const auto length = static_cast<qsizetype>(size);
    // As Keyhaven reads the agent's output (UTF-8, invalid bytes replaced) ...
    check(QString::fromUtf8(bytes, length));
    // ... and as Latin-1, which reaches every code unit below 256 (digits of other scripts,
    // letters whose case folding is not ASCII's).
    check(QString::fromLatin1(bytes, length));
    return 0;
}
