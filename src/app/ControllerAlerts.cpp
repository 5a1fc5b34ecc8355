#include "Controller.h"

#include "keys/KeySession.h"
#include "platform/Files.h"
#include "platform/Log.h"

#include <QCoreApplication>

namespace keyhaven::app {
namespace {

// The alerts' texts, translated where they are shown.
const char *const Context = "Controller";
const char *const SocketAlertTitle =
    QT_TRANSLATE_NOOP("Controller", "Problem Initializing ssh-agent");
const char *const KeychainAlertTitle =
    QT_TRANSLATE_NOOP("Controller", "Problem Accessing Keychain");
const char *const OverwriteButton = QT_TRANSLATE_NOOP("Controller", "Overwrite");
const char *const QuitButton = QT_TRANSLATE_NOOP("Controller", "Quit Keyhaven");
const char *const ConfigureButton = QT_TRANSLATE_NOOP("Controller", "Configure...");
const char *const RelaunchButton = QT_TRANSLATE_NOOP("Controller", "Relaunch Agent");
const char *const IgnoreButton = QT_TRANSLATE_NOOP("Controller", "Ignore");

// The socket alert's message; the path takes the place of the placeholder.
const char *const SocketAlertFormat = QT_TRANSLATE_NOOP(
    "Controller",
    "The specified authorization socket path \"%@\" already exists. Unless you have started "
    "ssh-agent from outside of Keyhaven, this socket is probably left over from a previous "
    "session and can be safely overwritten.");

QString text(const char *source)
{
    return QCoreApplication::translate(Context, source);
}

// The message with the path in it, exactly as the path is: nothing in the path is read as a
// placeholder.
QString socketAlertMessage(const QString &path)
{
    const QString format = text(SocketAlertFormat);
    const qsizetype at = format.indexOf(QLatin1String("%@"));
    if (at < 0)
        return format;
    return format.left(at) + path + format.mid(at + 2);
}

// An agent that has just ended may still be removing its socket: the check looks again after
// this.
constexpr std::chrono::seconds SocketRecheckDelay{1};

// What "Overwrite" takes away when the user asked for it: the entry at the path, whatever it is
// (a socket, a file, a link but never what it points to), unless it is a directory, which stays;
// the launch then fails with the agent's own message.
void overwriteEntry(const QString &path)
{
    platform::removeFileAtPath(path);
}

// What is overwritten when nobody was asked: a socket, or a symbolic link (never what it points
// to). Anything else at the path (a user's file, a directory) is left alone, and false says so;
// the launch then fails with the agent's own message.
bool removeLeftOverSocket(const QString &path)
{
    if (!platform::isSocketAtPath(path) && !platform::isSymbolicLinkAtPath(path))
        return false;
    platform::removeFileAtPath(path);
    return true;
}

// The socket alert with nobody to answer it (no display): a socket that nothing listens on is
// overwritten; one that answers, or one that cannot be told, is left alone and no agent starts.
bool decideUnattended(const QString &path)
{
    const QString quoted = QLatin1Char('"') + platform::escapedForLog(path) + QLatin1Char('"');
    switch (platform::probeSocketListener(path)) {
    case platform::SocketListener::NotListening:
        // As "Overwrite" does: the launch goes on, and reports a path it cannot use.
        platform::logLine(QStringLiteral("Nothing listens at ") + quoted +
                          (removeLeftOverSocket(path)
                               ? QStringLiteral(": overwritten")
                               : QStringLiteral(", but it is not a socket: left in place")));
        return true;
    case platform::SocketListener::Listening:
        platform::logWarning(QStringLiteral("Something already listens at ") + quoted +
                             QStringLiteral(": left alone, no agent started"));
        return false;
    case platform::SocketListener::Unknown:
        break;
    }
    platform::logWarning(QStringLiteral("Cannot tell whether anything listens at ") + quoted +
                         QStringLiteral(": left alone, no agent started"));
    return false;
}

} // namespace

platform::AlertAnswer Controller::askUser(const platform::AlertText &alert)
{
    const keys::KeySession::ActivityScope asking(m_keySession,
                                                 keys::KeySession::Activity::ShowingAlert);
    return m_alerts.runModalAlert(alert);
}

bool Controller::checkExplicitSocketPath(const std::optional<QString> &path)
{
    if (!path)
        return true;
    if (!platform::fileExistsAtPath(*path))
        return true;
    m_pause(SocketRecheckDelay);
    if (!platform::fileExistsAtPath(*path))
        return true;

    m_application.activate();
    const platform::AlertAnswer answer =
        askUser({text(SocketAlertTitle), socketAlertMessage(*path), text(OverwriteButton),
                 text(QuitButton), text(ConfigureButton)});
    switch (answer) {
    case platform::AlertAnswer::DefaultButton:
        overwriteEntry(*path);
        return true;
    case platform::AlertAnswer::AlternateButton:
        m_application.quit(this);
        return false;
    case platform::AlertAnswer::OtherButton:
        m_application.showPreferences();
        return false;
    case platform::AlertAnswer::Unattended:
        return decideUnattended(*path);
    default:
        return false;
    }
}

void Controller::dispatchAgentError(const QString &message)
{
    m_application.activate();
    const platform::AlertAnswer answer =
        askUser({text(SocketAlertTitle), message, text(RelaunchButton), text(QuitButton),
                 text(ConfigureButton)});
    switch (answer) {
    case platform::AlertAnswer::DefaultButton:
        restartAgent();
        break;
    case platform::AlertAnswer::AlternateButton:
        m_application.quit(this);
        break;
    case platform::AlertAnswer::OtherButton:
        m_application.showPreferences();
        break;
    default:
        break;
    }
}

void Controller::dispatchKeychainError(const QString &message)
{
    m_application.activate();
    const platform::AlertAnswer answer =
        askUser({text(KeychainAlertTitle), message, text(RelaunchButton), text(QuitButton),
                 text(IgnoreButton)});
    switch (answer) {
    case platform::AlertAnswer::DefaultButton:
        restartAgent();
        break;
    case platform::AlertAnswer::AlternateButton:
        m_application.quit(this);
        break;
    default: // "Ignore", no answer, or nobody to ask
        break;
    }
}

} // namespace keyhaven::app
