#include "Controller.h"

#include "platform/Application.h"
#include "platform/Files.h"
#include "prefs/PrefController.h"

#include <QThread>

namespace keyhaven::app {
namespace {

const QString SocketAlertTitle = QStringLiteral("Problem Initializing ssh-agent");
const QString KeychainAlertTitle = QStringLiteral("Problem Accessing Keychain");
const QString OverwriteButton = QStringLiteral("Overwrite");
const QString QuitButton = QStringLiteral("Quit Keyhaven");
const QString ConfigureButton = QStringLiteral("Configure...");
const QString RelaunchButton = QStringLiteral("Relaunch Agent");
const QString IgnoreButton = QStringLiteral("Ignore");

// The socket alert's message; the path takes the place of the placeholder.
const QString SocketAlertFormat = QStringLiteral(
    "The specified authorization socket path \"%@\" already exists. Unless you have started "
    "ssh-agent from outside of Keyhaven, this socket is probably left over from a previous "
    "session and can be safely overwritten.");

// The message with the path in it, exactly as the path is: nothing in the path is read as a
// placeholder.
QString socketAlertMessage(const QString &path)
{
    const qsizetype at = SocketAlertFormat.indexOf(QLatin1String("%@"));
    return SocketAlertFormat.left(at) + path + SocketAlertFormat.mid(at + 2);
}

void activateApplication()
{
    if (platform::Application *app = platform::Application::shared())
        app->activateIgnoringOtherApps(true);
}

void quitApplication(const void *sender)
{
    if (platform::Application *app = platform::Application::shared())
        app->terminate(sender);
}

void showPreferencesWindow()
{
    prefs::PrefController::sharedPrefController().makeKeyAndOrderFront();
}

// What "Overwrite" takes away: a socket, or a symbolic link (never what it points to). Anything
// else at the path (a user's file, a directory) is left alone; the launch then fails with the
// agent's own message.
void removeLeftOverSocket(const QString &path)
{
    if (platform::isSocketAtPath(path) || platform::isSymbolicLinkAtPath(path))
        platform::removeFileAtPath(path);
}

} // namespace

bool Controller::checkExplicitSocketPath(const std::optional<QString> &path)
{
    if (!path)
        return true;
    if (!platform::fileExistsAtPath(*path))
        return true;
    // An agent that has just ended may still be removing its socket: give it a moment.
    QThread::sleep(1);
    if (!platform::fileExistsAtPath(*path))
        return true;

    activateApplication();
    const int answer = m_alerts.runModalAlert({SocketAlertTitle, socketAlertMessage(*path),
                                               OverwriteButton, QuitButton, ConfigureButton});
    switch (answer) {
    case platform::AlertDefaultReturn:
        removeLeftOverSocket(*path);
        return true;
    case platform::AlertAlternateReturn:
        quitApplication(this);
        return false;
    case platform::AlertOtherReturn:
        showPreferencesWindow();
        return false;
    default:
        return false;
    }
}

void Controller::dispatchAgentError(const QString &message)
{
    activateApplication();
    const int answer = m_alerts.runModalAlert(
        {SocketAlertTitle, message, RelaunchButton, QuitButton, ConfigureButton});
    switch (answer) {
    case platform::AlertDefaultReturn:
        restartAgent();
        break;
    case platform::AlertAlternateReturn:
        quitApplication(this);
        break;
    case platform::AlertOtherReturn:
        showPreferencesWindow();
        break;
    default:
        break;
    }
}

void Controller::dispatchKeychainError(const QString &message)
{
    activateApplication();
    const int answer = m_alerts.runModalAlert(
        {KeychainAlertTitle, message, RelaunchButton, QuitButton, IgnoreButton});
    switch (answer) {
    case platform::AlertDefaultReturn:
        restartAgent();
        break;
    case platform::AlertAlternateReturn:
        quitApplication(this);
        break;
    default: // "Ignore", or no answer
        break;
    }
}

} // namespace keyhaven::app
