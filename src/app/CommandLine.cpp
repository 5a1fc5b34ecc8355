#include "CommandLine.h"

#include "platform/BundleInfo.h"
#include "platform/BundlePath.h"
#include "platform/Translations.h"

#include <QCommandLineParser>

namespace keyhaven::app {

namespace {

struct Options
{
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")},
                            QStringLiteral("Print this help and exit.")};
    QCommandLineOption version{QStringLiteral("version"),
                               QStringLiteral("Print the version and exit.")};
    QCommandLineOption preferences{QStringLiteral("preferences"),
                                   QStringLiteral("Open the preferences window.")};
    QCommandLineOption addKey{QStringLiteral("add-key"),
                              QStringLiteral("Store the passphrase of a private key."),
                              QStringLiteral("path")};
    QCommandLineOption forgetKey{QStringLiteral("forget-key"),
                                 QStringLiteral("Forget a private key."), QStringLiteral("path")};
    QCommandLineOption listKeys{QStringLiteral("list-keys"), QStringLiteral("List the keys.")};
};

// Qt's own options, which QApplication takes out of the arguments itself (-platform xcb,
// -session ID from a session manager, ...): passed on to it untouched. Each is written with one
// dash or two, its value as the next argument or after "=".
const QStringList ToolkitOptionsWithValue = {
    QStringLiteral("platform"),
    QStringLiteral("platformpluginpath"),
    QStringLiteral("platformtheme"),
    QStringLiteral("plugin"),
    QStringLiteral("qwindowgeometry"),
    QStringLiteral("geometry"),
    QStringLiteral("qwindowicon"),
    QStringLiteral("icon"),
    QStringLiteral("qwindowtitle"),
    QStringLiteral("title"),
    QStringLiteral("session"),
    QStringLiteral("display"),
    QStringLiteral("name"),
    QStringLiteral("style"),
    QStringLiteral("stylesheet"),
    QStringLiteral("qmljsdebugger"),
};
const QStringList ToolkitFlags = {
    QStringLiteral("reverse"), QStringLiteral("widgetcount"), QStringLiteral("nograb"),
    QStringLiteral("dograb"),  QStringLiteral("sync"),
};

QStringList withoutToolkitOptions(const QStringList &arguments)
{
    QStringList ours;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (i == 0 || !argument.startsWith(QLatin1Char('-')) || argument == QLatin1String("--")) {
            ours << argument;
            continue;
        }
        QString name = argument.mid(argument.startsWith(QLatin1String("--")) ? 2 : 1);
        const qsizetype equals = name.indexOf(QLatin1Char('='));
        const bool valueGiven = equals >= 0;
        if (valueGiven)
            name.truncate(equals);
        if (ToolkitFlags.contains(name) && !valueGiven)
            continue;
        if (ToolkitOptionsWithValue.contains(name)) {
            if (!valueGiven)
                ++i; // its value
            continue;
        }
        ours << argument;
    }
    return ours;
}

} // namespace

QString usageText()
{
    return CommandLineText::tr("Usage: keyhaven [--preferences]\n"
                               "       keyhaven --add-key PATH\n"
                               "       keyhaven --forget-key PATH\n"
                               "       keyhaven --list-keys\n"
                               "       keyhaven --help | --version\n");
}

QString helpText()
{
    return usageText() +
           CommandLineText::tr(
               "\n"
               "Keyhaven runs one ssh-agent for the desktop session and loads into it the SSH\n"
               "keys whose passphrases the keyring holds.\n"
               "\n"
               "Options:\n"
               "  --preferences      open the preferences window (of the running Keyhaven,\n"
               "                     or start one)\n"
               "  --add-key PATH     store the passphrase of the private key PATH in the\n"
               "                     keyring, once the key has taken it; it is read from the\n"
               "                     terminal without echo, or else from the first line of\n"
               "                     standard input (empty for a key without a passphrase)\n"
               "  --forget-key PATH  delete the keyring's passphrase of the key PATH, and\n"
               "                     remove the key from the agent\n"
               "  --list-keys        print one line per key, its fields separated by tabs:\n"
               "                     path, type, bits, comment, fingerprint, stored or\n"
               "                     not-stored, loaded or not-loaded (\"-\": no agent), and\n"
               "                     the last error met loading it\n"
               "  -h, --help         print this help and exit\n"
               "  --version          print the version and exit\n"
               "\n"
               "Qt's own options (-platform, -display, -session, ...) go to Qt.\n"
               "\n"
               "The key options act through the running Keyhaven, whose agent gets the key at\n"
               "once, or on the keyring alone when none runs. Each answers within about two\n"
               "seconds unless its own work goes on.\n"
               "\n"
               "Exit status:\n"
               "  0  done\n"
               "  1  the key or the passphrase was refused, or the keyring could not be read\n"
               "  2  wrong usage\n"
               "  3  the running Keyhaven is busy: it waits for something (the keyring's unlock,\n"
               "     an alert's answer, the end of its start) and goes on once that is answered;\n"
               "     what it waits for is on standard error\n"
               "  4  the running Keyhaven does not answer (it is stopped, or hung)\n"
               "\n"
               "See keyhaven(1).\n");
}

void translateCommandLine()
{
    platform::installTranslations(QLocale::system(),
                                  platform::translationFolders(platform::mainBundlePath()));
}

QString versionText()
{
    const platform::BundleInfo info = platform::BundleInfo::fromBuild();
    return QStringLiteral("Keyhaven %1 (v%2)\n%3\n")
        .arg(info.value(platform::BundleShortVersionKey).value_or(QStringLiteral("unknown")),
             info.value(platform::BundleVersionKey).value_or(QStringLiteral("?")),
             info.value(platform::BundleCopyrightKey).value_or(QString()));
}

CommandLine parseCommandLine(const QStringList &arguments)
{
    const Options options;
    QCommandLineParser parser;
    parser.addOptions({options.help, options.version, options.preferences, options.addKey,
                       options.forgetKey, options.listKeys});
    CommandLine line;
    if (!parser.parse(withoutToolkitOptions(arguments))) {
        line.action = CommandLine::Action::Usage;
        line.error = parser.errorText();
        return line;
    }
    if (!parser.positionalArguments().isEmpty()) {
        line.action = CommandLine::Action::Usage;
        line.error = CommandLineText::tr("Unexpected argument '%1'.")
                         .arg(parser.positionalArguments().constFirst());
        return line;
    }

    const std::pair<const QCommandLineOption *, CommandLine::Action> actions[] = {
        {&options.help, CommandLine::Action::Help},
        {&options.version, CommandLine::Action::Version},
        {&options.preferences, CommandLine::Action::Preferences},
        {&options.addKey, CommandLine::Action::AddKey},
        {&options.forgetKey, CommandLine::Action::ForgetKey},
        {&options.listKeys, CommandLine::Action::ListKeys},
    };
    QStringList given;
    for (const auto &[option, action] : actions) {
        // Help and version win over anything else, as they are meant to be safe to ask.
        if (!parser.isSet(*option))
            continue;
        // Each time it was given, with a value or not, under any of its names.
        qsizetype times = 0;
        for (const QString &name : option->names())
            times += parser.optionNames().count(name);
        if (action == CommandLine::Action::Help || action == CommandLine::Action::Version) {
            line.action = action;
            return line;
        }
        if (times > 1) {
            line.action = CommandLine::Action::Usage;
            line.error = CommandLineText::tr("The option '--%1' is given more than once.")
                             .arg(option->names().constLast());
            return line;
        }
        given << QStringLiteral("--") + option->names().constLast();
        line.action = action;
        if (action == CommandLine::Action::AddKey || action == CommandLine::Action::ForgetKey)
            line.keyPath = parser.value(*option);
    }
    if (given.size() > 1) {
        line = CommandLine();
        line.action = CommandLine::Action::Usage;
        line.error = CommandLineText::tr("The options %1 cannot be given together.")
                         .arg(given.join(QStringLiteral(", ")));
    }
    return line;
}

} // namespace keyhaven::app
