// keyhaven-askpass: the program through which Keyhaven's agent asks the user before each use of a
// key that must be confirmed (SSH_ASKPASS_PROMPT "confirm"), and shows a security key's request
// for a touch ("none"). It never asks for a passphrase: Keyhaven hands those to ssh-add itself.
//
// Exit status 0 allows the use (nothing is printed), anything else denies it.

#include "AskPassDialog.h"
#include "prefs/PrefController.h"
#include "session/PresenceMonitor.h"

#include <QApplication>
#include <QSettings>
#include <QStandardPaths>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int Allowed = 0;
constexpr int Denied = 1;

int confirmTimeLimit()
{
    // Keyhaven's own preferences file, read only.
    const QSettings settings(
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
            QStringLiteral("/Keyhaven/Keyhaven.conf"),
        QSettings::IniFormat);
    bool ok = false;
    const int seconds = settings.value(keyhaven::prefs::ConfirmTimeLimitKey).toInt(&ok);
    return ok && seconds > 0 ? seconds : keyhaven::prefs::DefaultConfirmTimeLimit;
}

bool hasDisplay()
{
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char *value = std::getenv(name);
        if (value && *value)
            return true;
    }
    // The platform was chosen by hand (offscreen, for instance).
    return std::getenv("QT_QPA_PLATFORM") != nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    using namespace keyhaven;
    const QByteArray kind = qgetenv("SSH_ASKPASS_PROMPT");
    if (kind != "confirm" && kind != "none") {
        std::fputs("keyhaven-askpass: asks only for confirmations, never for a passphrase\n",
                   stderr);
        return Denied;
    }
    if (!hasDisplay()) {
        std::fputs("keyhaven-askpass: no display to ask on: the use of the key is denied\n",
                   stderr);
        return Denied;
    }
    QApplication application(argc, argv);
    application.setApplicationName(QStringLiteral("Keyhaven"));
    application.setDesktopFileName(QStringLiteral("org.keyhaven.Keyhaven"));
    const QString prompt = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();

    if (kind == "none") {
        askpass::PresenceNotice notice(prompt);
        notice.show();
        return application.exec() == 0 ? Allowed : Denied;
    }

    askpass::AskPassDialog dialog(askpass::parseKeyQuestion(prompt), confirmTimeLimit());
    // Nobody is there to answer while the session is locked: denied at once.
    session::PresenceMonitor presence(session::PresenceMonitor::sessionBus(),
                                      session::PresenceMonitor::systemBus(),
                                      session::PresenceMonitor::Sleep::NotHeld);
    QObject::connect(&presence, &session::PresenceMonitor::lockedChanged, &dialog,
                     [&dialog](bool locked) {
                         if (locked)
                             dialog.reject();
                     });
    QObject::connect(&presence, &session::PresenceMonitor::ready, &dialog, [&] {
        if (presence.isLocked())
            dialog.reject();
    });
    presence.start();
    dialog.show();
    dialog.raise();
    dialog.activateWindow();
    return dialog.exec() == QDialog::Accepted ? Allowed : Denied;
}
