#pragma once

#include "agent/KeyLimits.h"

#include <QCoreApplication>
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

// The command line's own words, through Qt's translations: CommandLineText::tr("...").
struct CommandLineText
{
    Q_DECLARE_TR_FUNCTIONS(CommandLine)
};

// Exit statuses of the command line.
inline constexpr int ExitSuccess = 0;
inline constexpr int ExitRefused = 1; // the key or the passphrase was refused, or not reached
inline constexpr int ExitUsage = 2;
// The running Keyhaven cannot take the request now: it waits for something (the keyring's unlock,
// an alert's answer, the end of its start); it goes on once that is answered.
inline constexpr int ExitBusy = 3;
// The running Keyhaven does not answer at all: it is stopped, or hung.
inline constexpr int ExitNotAnswering = 4;

// Parses the arguments (the program's name first). Touches nothing: no bus, no file.
CommandLine parseCommandLine(const QStringList &arguments);

// Installs the translation of the command line's words for the user's language, where there is
// one. Needs the application object; the words made afterwards are in that language.
void translateCommandLine();

// What --help prints, and the usage lines that follow a usage error.
QString helpText();
QString usageText();
// What --version prints.
QString versionText();

} // namespace keyhaven::app
