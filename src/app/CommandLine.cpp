/*
 * Turns the program's arguments into one CommandLine: an action, the key path for the key actions,
 * and the key limits, or a Usage action carrying an error text. Qt's own toolkit options are taken
 * out first, because the parser knows only this program's options and would reject them. At most
 * one action option may be given, and only once; help and version win over the other actions. The
 * limit options are checked only after the action is known, since they belong to adding a key or
 * setting its policy. The usage, help and version texts, and the loading of their translations,
 * live here too.
 */
#include "CommandLine.h"

#include "platform/BundleInfo.h"
#include "platform/BundlePath.h"
#include "platform/Translations.h"

#include <QCommandLineParser>
#include <QCoreApplication>

namespace keyhaven::app {

namespace {

// The options that parseCommandLine registers; its table of actions points into this struct, so
// the struct must outlive that loop. The options built with a third string take a value: add-key,
// forget-key, key-policy, lifetime and only-to.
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
    QCommandLineOption keyPolicy{QStringLiteral("key-policy"),
                                 QStringLiteral("Set the limits of a stored key."),
                                 QStringLiteral("path")};
    QCommandLineOption confirm{QStringLiteral("confirm"),
                               QStringLiteral("Ask before each use of the key.")};
    QCommandLineOption lifetime{QStringLiteral("lifetime"),
                                QStringLiteral("Remove the key from the agent after SECONDS."),
                                QStringLiteral("seconds")};
    QCommandLineOption onlyTo{QStringLiteral("only-to"),
                              QStringLiteral("Let the key sign only for HOST."),
                              QStringLiteral("host")};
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
// Toolkit switches without a value: dropped only when written without "=", so "-reverse=1" stays
// and the parser reports it.
const QStringList ToolkitFlags = {
    QStringLiteral("reverse"), QStringLiteral("widgetcount"), QStringLiteral("nograb"),
    QStringLiteral("dograb"),  QStringLiteral("sync"),
};

// The program name (index 0), each word not starting with a dash and a bare "--" are kept.
// Example: {"keyhaven", "-platform", "xcb", "--list-keys"} gives {"keyhaven", "--list-keys"},
// while "--platform=xcb" removes that one argument only.
QStringList withoutToolkitOptions(const QStringList &arguments)
{
    QStringList ours;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (i == 0 || !argument.startsWith(QLatin1Char('-')) || argument == QLatin1String("--")) {
            ours << argument;
            continue;
        }
        // One or two leading dashes come off, so "-display" and "--display" both give "display".
        QString name = argument.mid(argument.startsWith(QLatin1String("--")) ? 2 : 1);
        const qsizetype equals = name.indexOf(QLatin1Char('='));
        const bool valueGiven = equals >= 0;
        if (valueGiven)
            name.truncate(equals);
        if (ToolkitFlags.contains(name) && !valueGiven)
            continue;
        if (ToolkitOptionsWithValue.contains(name)) {
            // If the option is the last argument, i moves past the end and the loop simply stops.
            if (!valueGiven)
                ++i; // its value
            continue;
        }
        ours << argument;
    }
    return ours;
}

} // namespace

// Both usageText and helpText go through CommandLineText::tr, so they are translated only once
// translateCommandLine has run.
QString usageText()
{
    return CommandLineText::tr("Usage: keyhaven [--preferences]\n"
                               "       keyhaven --add-key PATH [LIMITS]\n"
                               "       keyhaven --key-policy PATH [LIMITS]\n"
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
               "                     not-stored, loaded or not-loaded (\"-\": no agent;\n"
               "                     not-answering: an agent that has been stopped), and\n"
               "                     the last error met loading it; then its limits: confirm\n"
               "                     or \"-\", the lifetime in seconds or \"-\", the hosts\n"
               "                     it may sign for, separated by commas, or \"-\"; and its\n"
               "                     certificate's validity or \"-\"\n"
               "  --key-policy PATH  set the limits of the key PATH to the LIMITS given (none:\n"
               "                     no limits); the running Keyhaven loads the key again\n"
               "  -h, --help         print this help and exit\n"
               "  --version          print the version and exit\n"
               "\n"
               "LIMITS, each time Keyhaven loads the key (with --add-key or --key-policy):\n"
               "  --confirm          the agent asks before each use of the key\n"
               "  --lifetime SECONDS the agent removes the key SECONDS after loading it\n"
               "  --only-to HOST     the key signs only on the way to HOST, known by its key\n"
               "                     in known_hosts ([user@]host, or from>to for a hop\n"
               "                     through a forwarded agent); may be repeated\n"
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

// Loads the translations for the system locale from the folders beside the bundle path, so that
// tr() calls made after this return translated text.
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

namespace {

// Returns a fresh CommandLine, so an action or key path that was already parsed is dropped
// together with the bad input.
CommandLine usage(const QString &error)
{
    CommandLine line;
    line.action = CommandLine::Action::Usage;
    line.error = error;
    return line;
}

// The limit options into `line.limits`; what is wrong with them, if anything.
std::optional<QString> readLimits(const QCommandLineParser &parser, const Options &options,
                                  CommandLine &line)
{
    const bool given = parser.isSet(options.confirm) || parser.isSet(options.lifetime) ||
                       parser.isSet(options.onlyTo);
    // With none of the limit options given, the limits keep their defaults and there is nothing to
    // report.
    if (!given)
        return std::nullopt;
    // This also catches limits given with no action at all, or with --preferences or --list-keys.
    if (line.action != CommandLine::Action::AddKey &&
        line.action != CommandLine::Action::KeyPolicy) {
        return QCoreApplication::translate(
            "CommandLine", "The options --confirm, --lifetime and --only-to go with --add-key or "
                           "--key-policy.");
    }
    // --confirm is a flag, so isSet cannot tell one use from two; optionNames lists every
    // occurrence, and "confirm" is its only name.
    if (parser.optionNames().count(QStringLiteral("confirm")) > 1)
        return QCoreApplication::translate("CommandLine",
                                           "The option '--confirm' is given more than once.");
    line.limits.confirm = parser.isSet(options.confirm);
    const QStringList lifetimes = parser.values(options.lifetime);
    // values() holds one entry per occurrence, so a second --lifetime is refused instead of
    // letting the last one win.
    if (lifetimes.size() > 1)
        return QCoreApplication::translate("CommandLine",
                                           "The option '--lifetime' is given more than once.");
    if (!lifetimes.isEmpty()) {
        bool ok = false;
        const qint64 seconds = lifetimes.first().toLongLong(&ok);
        // toLongLong fails on "10s" or on an empty value, and the range check refuses "0" and
        // "-5"; only 1 through LongestKeyLifetime pass.
        if (!ok || seconds <= 0 || seconds > agent::LongestKeyLifetime) {
            return QCoreApplication::translate(
                       "CommandLine",
                       "The lifetime '%1' is not a whole number of seconds from 1 to %2.")
                .arg(lifetimes.first())
                .arg(agent::LongestKeyLifetime);
        }
        line.limits.lifetimeSeconds = seconds;
    }
    // Each host is checked before it is kept, and repeats collapse in first-seen order: "--only-to
    // a --only-to b --only-to a" gives [a, b].
    for (const QString &host : parser.values(options.onlyTo)) {
        if (!agent::isValidDestination(host))
            return QCoreApplication::translate("CommandLine",
                                               "The host '%1' cannot be a destination.")
                .arg(host);
        if (!line.limits.destinations.contains(host))
            line.limits.destinations << host;
    }
    return std::nullopt;
}

} // namespace

// The checks run in this order: parser errors, stray words, the action options, then the limits.
// The first problem found returns a Usage result.
CommandLine parseCommandLine(const QStringList &arguments)
{
    const Options options;
    QCommandLineParser parser;
    parser.addOptions({options.help, options.version, options.preferences, options.addKey,
                       options.forgetKey, options.listKeys, options.keyPolicy, options.confirm,
                       options.lifetime, options.onlyTo});
    CommandLine line;
    // The parser fails on an option it does not know or on a value option with no value;
    // errorText() is Qt's own message.
    if (!parser.parse(withoutToolkitOptions(arguments))) {
        line.action = CommandLine::Action::Usage;
        line.error = parser.errorText();
        return line;
    }
    // For example "keyhaven id_rsa": a path given without --add-key, --forget-key or --key-policy
    // is refused here.
    if (!parser.positionalArguments().isEmpty()) {
        line.action = CommandLine::Action::Usage;
        line.error = CommandLineText::tr("Unexpected argument '%1'.")
                         .arg(parser.positionalArguments().constFirst());
        return line;
    }

    // Help and version come first in this table, so they return before any later option is checked
    // for repeats or conflicts.
    const std::pair<const QCommandLineOption *, CommandLine::Action> actions[] = {
        {&options.help, CommandLine::Action::Help},
        {&options.version, CommandLine::Action::Version},
        {&options.preferences, CommandLine::Action::Preferences},
        {&options.addKey, CommandLine::Action::AddKey},
        {&options.forgetKey, CommandLine::Action::ForgetKey},
        {&options.listKeys, CommandLine::Action::ListKeys},
        {&options.keyPolicy, CommandLine::Action::KeyPolicy},
    };
    QStringList given;
    for (const auto &[option, action] : actions) {
        // Help and version win over anything else, as they are meant to be safe to ask.
        if (!parser.isSet(*option))
            continue;
        // Each time it was given, with a value or not, under any of its names.
        qsizetype times = 0;
        // The count is summed over every name because optionNames lists each occurrence under the
        // name the user wrote; "-h --help" counts two.
        for (const QString &name : option->names())
            times += parser.optionNames().count(name);
        if (action == CommandLine::Action::Help || action == CommandLine::Action::Version) {
            line.action = action;
            return line;
        }
        // For example "--add-key a --add-key b" is refused here; parser.value() alone would
        // quietly take the last one.
        if (times > 1) {
            line.action = CommandLine::Action::Usage;
            line.error = CommandLineText::tr("The option '--%1' is given more than once.")
                             .arg(option->names().constLast());
            return line;
        }
        // The long name is the last one, and it is what the conflict message shows.
        given << QStringLiteral("--") + option->names().constLast();
        line.action = action;
        // --preferences and --list-keys leave keyPath empty.
        if (action == CommandLine::Action::AddKey || action == CommandLine::Action::ForgetKey ||
            action == CommandLine::Action::KeyPolicy)
            line.keyPath = parser.value(*option);
    }
    // The result is reset, so a key path read for one action cannot carry over. The options are
    // listed in table order, for example "--add-key, --list-keys".
    if (given.size() > 1) {
        line = CommandLine();
        line.action = CommandLine::Action::Usage;
        line.error = CommandLineText::tr("The options %1 cannot be given together.")
                         .arg(given.join(QStringLiteral(", ")));
        return line;
    }
    // The limits are read only now because readLimits checks them against the action just chosen;
    // any problem replaces the whole result.
    if (const std::optional<QString> problem = readLimits(parser, options, line))
        return usage(*problem);
    // With no action option given, the action stays CommandLine's default.
    return line;
}

} // namespace keyhaven::app
