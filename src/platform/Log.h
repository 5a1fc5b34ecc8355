#pragma once

#include <QString>

namespace keyhaven::platform {

// The log is standard error, which the user's journal keeps for session programs. Each call
// writes one entry; the level becomes the entry's priority when standard error is the journal.
void logLine(const QString &line);    // information: what happened
void logWarning(const QString &line); // a problem that Keyhaven works around, or an alert
void logError(const QString &line);   // something that Keyhaven cannot do

// Makes every message of the process (Keyhaven's and Qt's own) reach standard error as Qt's
// default handler writes it, with sd-daemon's "<N>" priority prefix on each line when standard
// error is the journal. It writes and passes nothing on: call it before any other handler is
// installed (those then pass their messages on to it), best before the QApplication exists.
void installLogMessageHandler();

} // namespace keyhaven::platform
