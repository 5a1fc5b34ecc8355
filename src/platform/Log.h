#pragma once

#include <QString>

namespace keyhaven::platform {

// The log is standard error, which the user's journal keeps for session programs. Each call
// writes one entry; the level becomes the entry's priority when standard error is the journal.
void logLine(const QString &line);    // information: what happened
void logWarning(const QString &line); // a problem that Keyhaven works around, or an alert
void logError(const QString &line);   // something that Keyhaven cannot do

// Text from outside (a key path that came over the bus, a tool's error output) as it goes into
// a log line: a backslash and every control character (line feeds among them, which would split
// the entry or forge another) are written as escapes ("\\", "\n", "\t", "\r", "\x1b", "\u2028").
QString escapedForLog(const QString &text);

// Makes every message of the process (Keyhaven's and Qt's own) reach standard error as Qt's
// default handler writes it, with sd-daemon's "<N>" priority prefix on each line when standard
// error is the journal. It writes and passes nothing on: call it before any other handler is
// installed (those then pass their messages on to it), best before the QApplication exists.
void installLogMessageHandler();

} // namespace keyhaven::platform
