// Saves pictures of the preferences window (its General and Keys pages, the Keys page of a first
// start, the General page in German), its About sheet, the sheets that add a key and set its
// limits, the question before a key's use, and an alert into the folder given as the one
// argument. Run it in a
// session of its own under Xvfb, whose temporary home and keyring it fills with example keys:
//   tests/fixture/session.sh --xvfb -- build/tests/prefs/keyhaven_screenshots docs
#include "agent/SSHAgent.h"
#include "askpass/AskPassDialog.h"
#include "keys/KeySession.h"
#include "platform/Alerts.h"
#include "platform/BundleInfo.h"
#include "platform/UserDefaults.h"
#include "prefs/KeyPolicyDialog.h"
#include "prefs/KeysPane.h"
#include "prefs/PrefController.h"
#include "session/LoginItems.h"
#include "support/Keyring.h"
#include "support/SshKeys.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QTranslator>
#include <QTreeWidget>

#include <cstdio>

using namespace keyhaven;

namespace {

// Lists one login item, the helper path that every controller below is given, with its flag false.
// Changes answer 0 and do nothing.
class OneLoginItem : public session::LoginItemsKit
{
public:
    session::LoginItemList copyLoginItems() override
    {
        return {
            0,
            {{QUrl::fromLocalFile(QStringLiteral("/usr/lib/keyhaven/KeyhavenHelper.app")), false}}};
    }
    int addURLAtEnd(const QUrl &, bool) override { return 0; }
    int remove(int) override { return 0; }
};

// A file of ~/.ssh.
QString ssh(const QString &name)
{
    return QDir::home().filePath(QStringLiteral(".ssh/") + name);
}

// The file format follows the name's extension. The path is printed on stdout on success and
// reported on stderr on failure. False is returned rather than stopping, so the later pictures are
// still taken.
bool save(QWidget *widget, const QDir &folder, const QString &name)
{
    const QString path = folder.filePath(name);
    if (!widget->grab().save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // Made before the argument count is checked, because QApplication takes its own options out of
    // argc and argv. A folder argument behind Qt options therefore still counts as the one
    // argument.
    QApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: keyhaven_screenshots FOLDER\n");
        // Exit code 2 is for wrong usage, and 1 is for a failure to set up or to save.
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    // Holds the settings files, the CA key and the agent's socket, and is removed when main
    // returns.
    QTemporaryDir scratch;
    platform::UserDefaults defaults(scratch.filePath(QStringLiteral("prefs.conf")));
    // Example values for the General page only. The agent started below listens on a socket in
    // scratch instead.
    defaults.setObject(QStringLiteral("/home/alex/.ssh-agent-socket"), prefs::SocketPathKey);
    defaults.setObject(QStringLiteral("/home/alex/.ssh-agent-env"), prefs::EnvFileKey);
    defaults.setObject(QStringLiteral("sh"), prefs::EnvShellKey);
    // The build's own version, so the window sees matching versions. With no version in the build
    // info, QString().toInt() gives 0.
    defaults.setInteger(platform::BundleInfo::fromBuild()
                            .value(platform::BundleVersionKey)
                            .value_or(QString())
                            .toInt(),
                        prefs::PrefVersionKey);
    // The Keys page: three keys of ~/.ssh, two with their passphrase in the keyring, one of
    // which the agent holds, the other's stored passphrase wrong.
    if (!test::makeKey(ssh(QStringLiteral("id_ed25519")),
                       {QStringLiteral("ed25519"), QStringLiteral("correct horse"),
                        QStringLiteral("alex@laptop")}) ||
        !test::makeKey(
            ssh(QStringLiteral("id_work")),
            {QStringLiteral("ecdsa"), QStringLiteral("battery"), QStringLiteral("alex@work")}) ||
        !test::makeKey(ssh(QStringLiteral("deploy")),
                       {QStringLiteral("ed25519"), QString(), QStringLiteral("deploy@ci")})) {
        std::fprintf(stderr, "cannot make the example keys\n");
        return 1;
    }
    // A certificate for the deploy key, signed by a CA of the example's own.
    QProcess sign;
    // With stdin at the null device, ssh-keygen reads end-of-file instead of waiting on a prompt.
    sign.setStandardInputFile(QProcess::nullDevice());
    // Kept in scratch, not in ~/.ssh, so it is not one of the keys the Keys page lists.
    if (!test::makeKey(scratch.filePath(QStringLiteral("ca")),
                       {QStringLiteral("ed25519"), QString(), QStringLiteral("ca")}))
        return 1;
    // Signs deploy.pub with the CA (-s), with identity "deploy" (-I) and a fixed validity window
    // (-V). ssh-keygen writes deploy-cert.pub beside the key.
    sign.start(QStringLiteral("/usr/bin/ssh-keygen"),
               {QStringLiteral("-q"), QStringLiteral("-s"), scratch.filePath(QStringLiteral("ca")),
                QStringLiteral("-I"), QStringLiteral("deploy"), QStringLiteral("-V"),
                QStringLiteral("20260101:20270101"), ssh(QStringLiteral("deploy.pub"))});
    // A run that takes over 60 seconds or exits non-zero ends the program with 1.
    if (!sign.waitForFinished(60000) || sign.exitCode() != 0) {
        std::fprintf(stderr, "cannot sign the example certificate\n");
        return 1;
    }
    // The example agent, at a socket of its own in scratch. Both sessions below use it.
    agent::SSHAgent agent(scratch.filePath(QStringLiteral("agent.sock")));
    if (!agent.launch()) {
        std::fprintf(stderr, "cannot start ssh-agent\n");
        return 1;
    }
    // Each picture is written as save(...) && ok, so save runs even after an earlier failure, and
    // any failure turns the exit code to 1.
    bool ok = true;
    {
        // The first start: keys in ~/.ssh, none of their passphrases stored yet.
        platform::UserDefaults fresh(scratch.filePath(QStringLiteral("fresh.conf")));
        // Only the preference version is copied; socket, environment file and shell stay unset in
        // this file.
        fresh.setInteger(defaults.integerForKey(prefs::PrefVersionKey), prefs::PrefVersionKey);
        // It is given the running agent's socket, but the agent holds no keys yet: id_ed25519 is
        // added only after this block.
        keys::KeySession noAgent;
        noAgent.setAgentSocket(agent.authSocket());
        prefs::PrefController first(fresh, platform::BundleInfo::fromBuild(),
                                    QStringLiteral("/usr/lib/keyhaven/KeyhavenHelper.app"),
                                    std::make_unique<OneLoginItem>(), &noAgent);
        // The window is built first, and the connection is made before the page is shown, so the
        // first reading's listUpdated ends listed.exec().
        QEventLoop listed;
        first.window();
        QObject::connect(first.keysPane(), &prefs::KeysPane::listUpdated, &listed,
                         &QEventLoop::quit);
        first.showKeysPage();
        listed.exec();
        // Pending layout and paint events are handled first, so the picture shows the finished
        // list.
        QApplication::processEvents();
        ok = save(first.window(), folder, QStringLiteral("firstrun.png")) && ok;
        // Hidden before the block ends and destroys the controller and its session.
        first.orderOut();
    }
    // id_work was made with "battery", so the stored "staple" is the wrong passphrase that the
    // Keys page is to show.
    if (!test::storePassphrase(ssh(QStringLiteral("id_ed25519")), "correct horse") ||
        !test::storePassphrase(ssh(QStringLiteral("id_work")), "staple")) {
        std::fprintf(stderr, "cannot make the example keys\n");
        return 1;
    }
    const QString workKey = ssh(QStringLiteral("id_work"));
    // Only id_ed25519 is loaded, so rows differ in their Agent cell.
    agent.addKey(ssh(QStringLiteral("id_ed25519")), QStringLiteral("correct horse"));
    keys::KeySession session;
    // Gives the work key an entry in the Last Error column.
    session.setLoadError(workKey, QStringLiteral("Attempt to add key \"%1\" using ssh-add failed "
                                                 "with exit code 1:\nIncorrect passphrase for key. "
                                                 "Check password entered in Keychain.")
                                      .arg(workKey));
    session.setAgentSocket(agent.authSocket());

    prefs::PrefController controller(defaults, platform::BundleInfo::fromBuild(),
                                     QStringLiteral("/usr/lib/keyhaven/KeyhavenHelper.app"),
                                     std::make_unique<OneLoginItem>(), &session);
    // Limits for id_ed25519: confirm each use, a lifetime of 28800 seconds (8 hours), and two
    // destinations.
    agent::KeyLimits limits;
    limits.confirm = true;
    limits.lifetimeSeconds = 28800;
    limits.destinations = {QStringLiteral("git.example.org"),
                           QStringLiteral("alex@build.example.org")};
    controller.setKeyLimits(ssh(QStringLiteral("id_ed25519")), limits);

    controller.makeKeyAndOrderFront();
    QWidget *window = controller.window();
    QApplication::processEvents();
    ok = save(window, folder, QStringLiteral("preferences.png")) && ok;

    // The About sheet is looked up by object name under the window, and closed once saved.
    controller.showAboutPanel();
    auto *about = window->findChild<QDialog *>(QStringLiteral("aboutWindow"));
    QApplication::processEvents();
    ok = save(about, folder, QStringLiteral("about.png")) && ok;
    controller.dismissAboutPanel();

    {
        // Same pattern as the first start: connect, then switch tabs, then wait for the reading.
        QEventLoop listed;
        QObject::connect(controller.keysPane(), &prefs::KeysPane::listUpdated, &listed,
                         &QEventLoop::quit);
        window->findChild<QTabWidget *>(QStringLiteral("preferencesTabs"))
            ->setCurrentWidget(window->findChild<QWidget *>(QStringLiteral("keysTab")));
        listed.exec();
    }
    // Selects the third row, index 2. Without a list the picture is taken unselected.
    if (auto *list = window->findChild<QTreeWidget *>(QStringLiteral("keysList")))
        list->setCurrentItem(list->topLevelItem(2));
    QApplication::processEvents();
    ok = save(window, folder, QStringLiteral("keys.png")) && ok;

    // The fields are filled with setText, not typed, and the sheet is rejected afterwards, so
    // nothing is checked or added.
    controller.keysPane()->showAddKeyDialog();
    auto *addKey = window->findChild<QDialog *>(QStringLiteral("addKeyDialog"));
    addKey->findChild<QLineEdit *>(QStringLiteral("addKeyPathField"))
        ->setText(QStringLiteral("~/.ssh/deploy"));
    addKey->findChild<QLineEdit *>(QStringLiteral("addKeyPassphraseField"))
        ->setText(QStringLiteral("not this one"));
    // Resized to fit its content before the grab.
    addKey->adjustSize();
    QApplication::processEvents();
    ok = save(addKey, folder, QStringLiteral("addkey.png")) && ok;
    addKey->reject();

    // The second row is selected, because the policy sheet opens for the selected key.
    if (auto *list = window->findChild<QTreeWidget *>(QStringLiteral("keysList")))
        list->setCurrentItem(list->topLevelItem(1));
    controller.keysPane()->showPolicyDialog();
    if (auto *policy = window->findChild<prefs::KeyPolicyDialog *>()) {
        policy->adjustSize();
        QApplication::processEvents();
        ok = save(policy, folder, QStringLiteral("policy.png")) && ok;
        policy->reject();
    } else {
        std::fprintf(stderr, "the policy sheet did not open\n");
        ok = false;
    }

    // The question text carries the real fingerprint of id_ed25519. The 30 is passed as the
    // dialog's second argument.
    askpass::AskPassDialog question(
        askpass::parseKeyQuestion(QStringLiteral("Allow use of key alex@laptop?\nKey fingerprint "
                                                 "%1.")
                                      .arg(test::fingerprintOf(ssh(QStringLiteral("id_ed25519"))))),
        30);
    question.show();
    question.adjustSize();
    QApplication::processEvents();
    ok = save(&question, folder, QStringLiteral("askpass.png")) && ok;
    question.reject();
    // Stopped here, after the last picture that needs it.
    agent.shutdown();

    // runModalAlert blocks in its own event loop, so this zero-delay timer runs inside it. It
    // saves the modal message box, then clicks its first button to end the alert and return.
    QTimer::singleShot(0, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            ok = save(box, folder, QStringLiteral("alert.png")) && ok;
            box->buttons().constFirst()->click();
        }
    });
    // Title, text, then three button labels.
    platform::modalAlertPresenter().runModalAlert(
        {QStringLiteral("Problem Initializing ssh-agent"),
         QStringLiteral("The specified authorization socket path \"/home/alex/.ssh-agent-socket\" "
                        "already exists. Unless you have started ssh-agent from outside of "
                        "Keyhaven, this socket is probably left over from a previous session and "
                        "can be safely overwritten."),
         QStringLiteral("Overwrite"), QStringLiteral("Quit Keyhaven"),
         QStringLiteral("Configure...")});

    {
        // The window in German, as a German user sees it.
        QTranslator german;
        // KEYHAVEN_QM_DIR is the folder of compiled translations, given to the build. Either
        // failure ends the program with 1.
        if (!german.load(QStringLiteral("keyhaven_de"), QStringLiteral(KEYHAVEN_QM_DIR)) ||
            !QCoreApplication::installTranslator(&german)) {
            std::fprintf(stderr, "cannot load the German translation\n");
            return 1;
        }
        // Made after the translator is installed, so its texts come out in German. It uses the
        // same settings and session as the main window.
        prefs::PrefController inGerman(defaults, platform::BundleInfo::fromBuild(),
                                       QStringLiteral("/usr/lib/keyhaven/KeyhavenHelper.app"),
                                       std::make_unique<OneLoginItem>(), &session);
        inGerman.makeKeyAndOrderFront();
        QApplication::processEvents();
        ok = save(inGerman.window(), folder, QStringLiteral("preferences-de.png")) && ok;
        inGerman.orderOut();
        // Removed before the QTranslator goes out of scope at the block's end.
        QCoreApplication::removeTranslator(&german);
    }
    return ok ? 0 : 1;
}
