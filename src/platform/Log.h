#pragma once

#include <QString>

namespace keyhaven::platform {

// One line in the log: standard error, which the user's journal keeps for session programs.
void logLine(const QString &line);

} // namespace keyhaven::platform
