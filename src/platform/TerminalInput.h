#pragma once

#include <QByteArray>
#include <QString>

namespace keyhaven::platform {

// A secret read for the command line.
struct SecretInput
{
    enum class Status {
        Read,
        TooLong,     // more than the limit before the end of the line
        Interrupted, // a signal came while the terminal was asked (it has been raised again)
        Cancelled,   // the terminal's input ended before a line did (Ctrl-D)
        Failed,      // nothing could be read
    };
    Status status = Status::Failed;
    // Without the line feed. The caller overwrites them once they are used (they are the
    // array's only copy).
    QByteArray bytes;
    QString error; // Failed: why
};

// Reads one line holding a secret. When standard input is a terminal: with `prompt` written to
// the terminal and the typed characters not echoed; the terminal's settings come back however
// the read ends (a signal such as Ctrl-C among them); an end of input before the line's end
// (Ctrl-D) cancels. Otherwise: the first line of standard input, or all of it when it has no line
// feed. At most `limit` bytes.
SecretInput readSecretLine(const QString &prompt, qsizetype limit);

} // namespace keyhaven::platform
