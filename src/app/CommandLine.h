#pragma once

#include "agent/KeyLimits.h"

#include <QString>
#include <QStringList>

namespace keyhaven::app {

// What the command line asks for.
struct CommandLine
{
    enum class Action {
        Run,         // no option: run as the session's Keyhaven
        Preferences, // run, and show the preferences window
        Help,
        Version,
        AddKey,
        ForgetKey,
        ListKeys,
        KeyPolicy, // set the limits of a stored key
        Usage,     // wrong usage: `error` says what
    };
    Action action = Action::Run;
    QString keyPath; // AddKey, ForgetKey, KeyPolicy: as given
    // AddKey, KeyPolicy: --confirm, --lifetime, --only-to; KeyPolicy sets exactly these.
    agent::KeyLimits limits;
    QString error;
};

// Exit statuses of the command line.
inline constexpr int ExitSuccess = 0;
inline constexpr int ExitRefused = 1; // the key or the passphrase was refused, or not reached
inline constexpr int ExitUsage = 2;

// Parses the arguments (the program's name first). Touches nothing: no bus, no file.
CommandLine parseCommandLine(const QStringList &arguments);

// What --help prints, and the usage lines that follow a usage error.
QString helpText();
QString usageText();
// What --version prints.
QString versionText();

} // namespace keyhaven::app
