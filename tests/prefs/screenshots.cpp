// Saves pictures of the preferences window, its About sheet and an alert into the folder given
// as the one argument. Run it in a session of its own under Xvfb:
//   tests/fixture/session.sh --xvfb -- build/tests/prefs/keyhaven_screenshots docs
#include "platform/Alerts.h"
#include "platform/BundleInfo.h"
#include "platform/LoginItems.h"
#include "platform/UserDefaults.h"
#include "prefs/PrefController.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

using namespace keyhaven;

namespace {

class OneLoginItem : public platform::LoginItemsKit
{
public:
    platform::LoginItemList copyLoginItems() override
    {
        return {
            0,
            {{QUrl::fromLocalFile(QStringLiteral("/usr/lib/keyhaven/KeyhavenHelper.app")), false}}};
    }
    int addURLAtEnd(const QUrl &, bool) override { return 0; }
    int remove(int) override { return 0; }
};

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
    QApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: keyhaven_screenshots FOLDER\n");
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    QTemporaryDir scratch;
    platform::UserDefaults defaults(scratch.filePath(QStringLiteral("prefs.conf")));
    defaults.setObject(QStringLiteral("/home/alex/.ssh-agent-socket"), prefs::SocketPathKey);
    defaults.setObject(QStringLiteral("/home/alex/.ssh-agent-env"), prefs::EnvFileKey);
    defaults.setObject(QStringLiteral("sh"), prefs::EnvShellKey);
    defaults.setInteger(platform::BundleInfo::fromBuild()
                            .value(platform::BundleVersionKey)
                            .value_or(QString())
                            .toInt(),
                        prefs::PrefVersionKey);
    prefs::PrefController controller(defaults, platform::BundleInfo::fromBuild(),
                                     QStringLiteral("/usr/lib/keyhaven/KeyhavenHelper.app"),
                                     std::make_unique<OneLoginItem>());

    controller.makeKeyAndOrderFront();
    QWidget *window = controller.window();
    window->adjustSize();
    QApplication::processEvents();
    bool ok = save(window, folder, QStringLiteral("preferences.png"));

    controller.showAboutPanel();
    auto *about = window->findChild<QDialog *>(QStringLiteral("aboutWindow"));
    QApplication::processEvents();
    ok = save(about, folder, QStringLiteral("about.png")) && ok;
    controller.dismissAboutPanel();

    QTimer::singleShot(0, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            ok = save(box, folder, QStringLiteral("alert.png")) && ok;
            box->buttons().constFirst()->click();
        }
    });
    platform::modalAlertPresenter().runModalAlert(
        {QStringLiteral("Problem Initializing ssh-agent"),
         QStringLiteral("The specified authorization socket path \"/home/alex/.ssh-agent-socket\" "
                        "already exists. Unless you have started ssh-agent from outside of "
                        "Keyhaven, this socket is probably left over from a previous session and "
                        "can be safely overwritten."),
         QStringLiteral("Overwrite"), QStringLiteral("Quit Keyhaven"),
         QStringLiteral("Configure...")});
    return ok ? 0 : 1;
}
