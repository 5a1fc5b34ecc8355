/*
 * Qt Test cases that drive the preferences controller through the named child widgets of its
 * window, then check what it shows, what it writes to a settings file and what it asks of login
 * items. Each test gets a fresh temporary directory and UserDefaults from init(), then builds the
 * controller with makeController(). That call hands the controller an in-memory login-items kit.
 * The kit and a NotificationRecorder both append to the fixture's m_journal, so one list shows the
 * order of login-item calls and notifications. storeState() reads the INI file directly and
 * shownState() reads the controls, so tests can compare stored and displayed state at each step.
 */
#include "platform/Application.h"
#include "platform/LinkColor.h"
#include "platform/Mnemonics.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "prefs/ConfigureScriptCommand.h"
#include "prefs/PrefController.h"
#include "session/LoginItems.h"
#include "session/SessionBus.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QSettings>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>
#include <optional>

using namespace keyhaven;
using platform::BundleInfo;
using platform::NotificationCenter;
using platform::UserDefaults;
using prefs::PrefController;

namespace {

// The helper path given to every controller. Journal lines such as "add
// /opt/keyhaven/KeyhavenHelper.app" are built from it, and an item at this path marks the helper
// as a login item.
const QString HelperBundlePath = QStringLiteral("/opt/keyhaven/KeyhavenHelper.app");

// The user's login items in memory; every call is written to the shared journal.
class FakeLoginItemsKit : public session::LoginItemsKit
{
public:
    // The journal is not owned; it points at the fixture's m_journal, which outlives each
    // controller and the kit the controller owns.
    FakeLoginItemsKit(QList<session::LoginItem> items, QStringList *journal)
        : m_items(std::move(items)), m_journal(journal)
    {}

    // Counts each read so a test can prove the controller has not looked at login items yet. The
    // returned list holds the items as they stand after earlier add and remove calls.
    session::LoginItemList copyLoginItems() override
    {
        ++copies;
        return {0, m_items};
    }
    // Logs the local path before appending, so "add <path>" lines appear in the journal in the
    // order the controller made the calls. The new item goes last, as the name says.
    int addURLAtEnd(const QUrl &url, bool hidden) override
    {
        m_journal->append(QStringLiteral("add %1").arg(url.toLocalFile()));
        m_items.append({url, hidden});
        return 0;
    }
    // The index is a position in the list copyLoginItems returned. With items {other, helper},
    // "remove 1" drops the helper and leaves {other}.
    int remove(int index) override
    {
        m_journal->append(QStringLiteral("remove %1").arg(index));
        m_items.removeAt(index);
        return 0;
    }

    // Public so tests can read it through m_kit without a getter; windowLoadsOnFirstRequestOnly
    // expects 0 before the window is asked for.
    int copies = 0;

private:
    QList<session::LoginItem> m_items;
    QStringList *m_journal;
};

// A visible login item for a local path, matching the shape the fake kit stores.
session::LoginItem loginItem(const QString &path)
{
    return {QUrl::fromLocalFile(path), false};
}

// Records the notifications of the preferences, with what was true when each arrived.
class NotificationRecorder
{
public:
    // Subscribes to five preference notifications. Each arrival adds "<name> <state()>" to the
    // journal, so the line shows the store as it was when that notification was posted. Tests
    // construct the recorder after their edits, so only notifications caused by Save, Cancel or
    // the restart sheet are logged.
    NotificationRecorder(QStringList *journal, std::function<QString()> state)
        : m_journal(journal), m_state(std::move(state))
    {
        for (const QString &name :
             {prefs::SocketPathChangedNotification, prefs::AgentEnvFileChangedNotification,
              prefs::AgentRestartRequestNotification, prefs::SavePreferencesNotification,
              prefs::SessionAgentChangedNotification}) {
            NotificationCenter::defaultCenter().addObserver(
                this,
                [this](const platform::Notification &n) {
                    // state() runs inside the observer, at posting time. This is why a sequence
                    // such as SocketPathChanged then SavePreferences can show which keys had been
                    // written at each point.
                    m_journal->append(n.name + QLatin1Char(' ') + m_state());
                    objects.append(n.object);
                },
                name);
        }
    }
    // Observers are registered under this pointer and their lambdas capture this, so they must be
    // removed before the recorder goes out of scope at the end of a test.
    ~NotificationRecorder() { NotificationCenter::defaultCenter().removeObserver(this); }
    // The object of each notification, in arrival order. Tests compare every entry with the
    // controller's address to show the controller itself posted it.
    QList<const void *> objects;

private:
    QStringList *m_journal;
    // Supplies the text that follows each notification name, for example storeState() or an empty
    // string.
    std::function<QString()> m_state;
};

} // namespace

// QTest runs each private slot as one test, with init() before and cleanup() after it. A slot
// named X_data supplies the rows for slot X, and X runs once per row.
class TestPrefWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void windowLoadsOnFirstRequestOnly();
    void fillsControlsFromStore_data();
    void fillsControlsFromStore();
    void controlsEnableWithTheirSwitch();
    void save_data();
    void save();
    void windowShowsWhatSaveDoes_data();
    void windowShowsWhatSaveDoes();
    void cancelRestoresStoredSettings();
    void sessionAgentCheckbox_data();
    void sessionAgentCheckbox();
    void chosenPathFillsTargetField_data();
    void chosenPathFillsTargetField();
    void pathChooserIsSaveSheet();
    void tabOrderAndPageButtons();
    void restartSheet_data();
    void restartSheet();
    void upgrade_data();
    void upgrade();
    void aboutBox_data();
    void aboutBox();
    void aboutLinkLooksLikeALinkAndOpens();
    void aboutLinkReadsOnItsWindow_data();
    void aboutLinkReadsOnItsWindow();
    void aboutSheetShowsAndCloses();
    void configureRequestShowsWindow();
    void configureRequestWhileAlertIsUpDoesNothing();
    void configureRequestOverSessionBus();

public Q_SLOTS:
    // Must be a slot, because QDesktopServices::setUrlHandler calls it by the name "openUrl" when
    // an https link is opened.
    void openUrl(const QUrl &url) { m_openedUrls.append(url); }

private:
    // The default bundle version "7" matches the PrefVersionKey value 7 that most tests store.
    // With equal versions the load skips the upgrade, and login items are left alone.
    PrefController &makeController(QList<session::LoginItem> items = {},
                                   BundleInfo bundle = BundleInfo({{platform::BundleVersionKey,
                                                                    QStringLiteral("7")}}));
    // Any control name a test uses must exist under the window. Calling window() here loads it on
    // first use, and qFatal ends the whole run instead of failing one test.
    template <typename T> T *control(const char *name)
    {
        T *found = m_prefs->window()->findChild<T *>(QLatin1String(name));
        if (found == nullptr)
            qFatal("no control %s", name);
        return found;
    }
    // "[socket|file|shell] shown|hidden" read from the file itself; a missing key prints "-", so
    // "[|/tmp/env|sh]" means an empty socket path was stored while "-" means none was.
    QString storeState() const;
    // One line summing up the socket and file controls, used to compare the window before and
    // after Save.
    QString shownState();

    // Recreated by init() for each test so stored settings never carry over; m_defaults writes
    // prefs.conf inside it.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<PrefController> m_prefs;
    QList<const void *> m_quitSenders; // each quit the controller asked for, by its sender
    // Not owned: the kit belongs to the controller, and this pointer is only valid while m_prefs
    // holds the controller it was made for.
    FakeLoginItemsKit *m_kit = nullptr;
    // Shared by the fake kit and any NotificationRecorder, so it interleaves login-item calls and
    // notifications in the order they happened.
    QStringList m_journal;
    // URLs the https handler received, in order.
    QList<QUrl> m_openedUrls;
};

// Replaces any earlier controller, so m_prefs, m_kit and the journal's writers always belong to
// the same instance.
PrefController &TestPrefWindow::makeController(QList<session::LoginItem> items, BundleInfo bundle)
{
    auto kit = std::make_unique<FakeLoginItemsKit>(std::move(items), &m_journal);
    m_kit = kit.get();
    // The last argument records each quit request by sender, which restartSheet compares with the
    // controller's address.
    m_prefs = std::make_unique<PrefController>(
        *m_defaults, std::move(bundle), HelperBundlePath, std::move(kit), nullptr,
        [this](const void *sender) { m_quitSenders.append(sender); });
    return *m_prefs;
}

// A separate QSettings reads the file rather than the controls, so the result shows what has
// really been written. It also loads the window if it has not been loaded yet, because it checks
// visibility.
QString TestPrefWindow::storeState() const
{
    QSettings stored(m_defaults->fileName(), QSettings::IniFormat);
    return QStringLiteral("[%1|%2|%3] %4")
        .arg(stored.value(prefs::SocketPathKey, QStringLiteral("-")).toString(),
             stored.value(prefs::EnvFileKey, QStringLiteral("-")).toString(),
             stored.value(prefs::EnvShellKey, QStringLiteral("-")).toString(),
             m_prefs->window()->isVisible() ? QStringLiteral("shown") : QStringLiteral("hidden"));
}

// The path controls as the user sees them: a field's text, or its hint in brackets when it is
// empty, with "off:" when it is disabled; the syntax label and its buttons, each on or off.
QString TestPrefWindow::shownState()
{
    // Example: an enabled field with text "/tmp/s" gives "/tmp/s"; a disabled empty one with hint
    // "Empty: no file is written" gives "off:(Empty: no file is written)".
    const auto field = [](const QLineEdit *edit) {
        return (edit->isEnabled() ? QString() : QStringLiteral("off:")) +
               (edit->text().isEmpty()
                    ? QLatin1Char('(') + edit->placeholderText() + QLatin1Char(')')
                    : edit->text());
    };
    const auto onOff = [](bool on) { return on ? QStringLiteral("on") : QStringLiteral("off"); };
    // Stays true only if every syntax button is enabled, so one disabled button makes the last
    // slot read "off".
    bool formatsEnabled = true;
    for (const QAbstractButton *format : control<QButtonGroup>("envFormatRadio")->buttons())
        formatsEnabled = formatsEnabled && format->isEnabled();
    // Gives, for example, "socket 1 /tmp/s; file on /tmp/env; syntax on on". Radio id 0 is the
    // automatic choice and id 1 the explicit path, as the tests' rows show.
    return QStringLiteral("socket %1 %2; file %3 %4; syntax %5 %6")
        .arg(QString::number(control<QButtonGroup>("sockPathRadio")->checkedId()),
             field(control<QLineEdit>("sockPathTextField")),
             onOff(control<QCheckBox>("createEnvCheckbox")->isChecked()),
             field(control<QLineEdit>("envPathTextField")),
             onOff(control<QLabel>("envFormatLabel")->isEnabled()), onOff(formatsEnabled));
}

// QVERIFY returns early if the temporary directory could not be made, and QTest then skips the
// test body.
void TestPrefWindow::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_defaults = std::make_unique<UserDefaults>(m_dir->filePath(QStringLiteral("prefs.conf")));
    // The journal and URL lists are fixture members, so they would otherwise keep entries from the
    // previous test.
    m_journal.clear();
    m_openedUrls.clear();
    m_quitSenders.clear();
}

// The controller is destroyed first because it was built on *m_defaults. The directory goes last
// so the settings file is removed only after nothing refers to it.
void TestPrefWindow::cleanup()
{
    m_prefs.reset();
    m_defaults.reset();
    m_dir.reset();
}

// Building the controller must not load the window. Loading happens on the first window() call,
// runs the upgrade step once and is not repeated on later calls.
void TestPrefWindow::windowLoadsOnFirstRequestOnly()
{
    test::LogCapture log(QtInfoMsg);
    PrefController &prefs = makeController({loginItem(HelperBundlePath)});
    QVERIFY(!prefs.isWindowLoaded());
    // No login items have been read yet, so the upgrade step, which can touch them, has not run.
    QCOMPARE(m_kit->copies, 0);
    // The version key is written only by the load, not by the constructor.
    QVERIFY(!m_defaults->objectForKey(prefs::PrefVersionKey).isValid());

    QWidget *window = prefs.window();
    QVERIFY(window != nullptr);
    QVERIFY(!window->isVisible());
    QCOMPARE(log.lines.size(), 1); // the upgrade ran once
    // Later calls return the same widget and log nothing more.
    QCOMPARE(prefs.window(), window);
    QCOMPARE(log.lines.size(), 1);
    // The About panel is loaded with it, hidden.
    auto *about = window->findChild<QDialog *>(QStringLiteral("aboutWindow"));
    QVERIFY(about != nullptr);
    QVERIFY(!about->isVisible());
}

// socketPath is a QVariant so a row can tell "key absent" (invalid) from "empty string stored".
// The other columns are what the loaded window should show.
void TestPrefWindow::fillsControlsFromStore_data()
{
    QTest::addColumn<QVariant>("socketPath");
    QTest::addColumn<QString>("envFile");
    QTest::addColumn<QString>("envShell");
    QTest::addColumn<bool>("hasLoginItem");
    QTest::addColumn<int>("socketTag");
    QTest::addColumn<QString>("socketText");
    QTest::addColumn<bool>("envChecked");
    QTest::addColumn<int>("formatTag");

    // The space and "%d" check that the stored path reaches the field unchanged.
    const QString sock = QStringLiteral("/run/user/1000/agent %d.sock");
    // With nothing stored, the explicit radio (1) is chosen and filled with the home-directory
    // socket path, and the file switch is off.
    QTest::newRow("factory defaults")
        << QVariant() << QString() << QString() << false << 1
        << QDir::homePath() + QStringLiteral("/.ssh-agent-socket") << false << 0;
    // A stored empty socket path selects the automatic radio (0) and leaves the field empty.
    QTest::newRow("no socket path")
        << QVariant(QString()) << QString() << QString() << false << 0 << QString() << false << 0;
    QTest::newRow("path, sh file, login item")
        << QVariant(sock) << QStringLiteral("~/.agent-env") << QStringLiteral("sh") << true << 1
        << sock << true << 1;
    // Only "sh" selects syntax button 1, and "SH" in the other row gives 0. A non-empty file path
    // alone turns the file switch on.
    QTest::newRow("csh file") << QVariant(sock) << QStringLiteral("/tmp/env")
                              << QStringLiteral("SH") << false << 1 << sock << true << 0;
}

// Writes only the keys a row supplies, so absent keys exercise the controller's defaults.
void TestPrefWindow::fillsControlsFromStore()
{
    QFETCH(QVariant, socketPath);
    QFETCH(QString, envFile);
    QFETCH(QString, envShell);
    QFETCH(bool, hasLoginItem);
    QFETCH(int, socketTag);
    QFETCH(QString, socketText);
    QFETCH(bool, envChecked);
    QFETCH(int, formatTag);

    if (socketPath.isValid())
        m_defaults->setObject(socketPath, prefs::SocketPathKey);
    if (!envFile.isEmpty())
        m_defaults->setObject(envFile, prefs::EnvFileKey);
    if (!envShell.isEmpty())
        m_defaults->setObject(envShell, prefs::EnvShellKey);
    // Equal to the bundle version from makeController, so no upgrade runs and the login-item list
    // is read as it is.
    m_defaults->setInteger(7, prefs::PrefVersionKey);
    // An unrelated item comes first so the helper is not found just by being the only entry.
    QList<session::LoginItem> items{loginItem(QStringLiteral("/usr/bin/other"))};
    // The helper sits in another directory here, and the row still expects the checkbox to be
    // ticked.
    if (hasLoginItem)
        items.append(loginItem(QStringLiteral("/elsewhere/KeyhavenHelper.app")));
    makeController(items);

    QCOMPARE(control<QCheckBox>("loginItemCheckbox")->isChecked(), hasLoginItem);
    QCOMPARE(control<QButtonGroup>("sockPathRadio")->checkedId(), socketTag);
    QCOMPARE(control<QLineEdit>("sockPathTextField")->text(), socketText);
    // The field and its chooser button are enabled only for the explicit radio.
    QCOMPARE(control<QLineEdit>("sockPathTextField")->isEnabled(), socketTag == 1);
    QCOMPARE(control<QPushButton>("sockPathButton")->isEnabled(), socketTag == 1);
    QCOMPARE(control<QCheckBox>("createEnvCheckbox")->isChecked(), envChecked);
    // With the switch off, the field shows no path even when one is stored.
    QCOMPARE(control<QLineEdit>("envPathTextField")->text(), envChecked ? envFile : QString());
    QCOMPARE(control<QButtonGroup>("envFormatRadio")->checkedId(), formatTag);
    QCOMPARE(control<QLineEdit>("envPathTextField")->isEnabled(), envChecked);
    QCOMPARE(control<QPushButton>("envPathButton")->isEnabled(), envChecked);
    for (QAbstractButton *format : control<QButtonGroup>("envFormatRadio")->buttons())
        QCOMPARE(format->isEnabled(), envChecked);
}

// Switching the radios and the file checkbox only enables or disables the controls they own;
// nothing reaches the store or the login items.
void TestPrefWindow::controlsEnableWithTheirSwitch()
{
    // An empty stored path starts the window on the automatic radio, so the first click below
    // really changes it.
    m_defaults->setObject(QString(), prefs::SocketPathKey);
    makeController();
    m_prefs->makeKeyAndOrderFront();
    auto *sockText = control<QLineEdit>("sockPathTextField");
    auto *sockButton = control<QPushButton>("sockPathButton");
    auto *envCheck = control<QCheckBox>("createEnvCheckbox");
    auto *envText = control<QLineEdit>("envPathTextField");
    auto *envButton = control<QPushButton>("envPathButton");
    auto *formats = control<QButtonGroup>("envFormatRadio");
    // Snapshot of the file, compared at the end to show that toggling wrote nothing.
    const QString before = storeState();

    control<QButtonGroup>("sockPathRadio")->button(1)->click();
    QVERIFY(sockText->isEnabled());
    QVERIFY(sockButton->isEnabled());
    control<QButtonGroup>("sockPathRadio")->button(0)->click();
    QVERIFY(!sockText->isEnabled());
    QVERIFY(!sockButton->isEnabled());

    envCheck->click();
    QVERIFY(envText->isEnabled());
    QVERIFY(envButton->isEnabled());
    QVERIFY(formats->button(0)->isEnabled() && formats->button(1)->isEnabled());
    envCheck->click();
    QVERIFY(!envText->isEnabled());
    QVERIFY(!envButton->isEnabled());
    QVERIFY(!formats->button(0)->isEnabled() && !formats->button(1)->isEnabled());

    QCOMPARE(storeState(), before); // nothing stored
    // An empty journal also means no login item was added or removed.
    QVERIFY(m_journal.isEmpty());
}

// Each row edits the window through the fixture, because the controls exist only after
// makeController. It then lists the journal Save must produce: login-item calls first, then one
// line per changed setting, then SavePreferencesNotification. Each line carries the store as it
// was at that moment.
void TestPrefWindow::save_data()
{
    QTest::addColumn<bool>("loginItemBefore");
    QTest::addColumn<std::function<void(TestPrefWindow *)>>("edit");
    QTest::addColumn<QStringList>("expected");

    using Edit = std::function<void(TestPrefWindow *)>;
    const QString home = QDir::homePath();
    // The factory socket path, which Save writes even when nothing was edited.
    const QString defaultSock = home + QStringLiteral("/.ssh-agent-socket");

    // Save with no edits still writes the default socket path and an empty file path, leaves the
    // shell unset ("-") and sends only SavePreferencesNotification.
    QTest::newRow("no change")
        << false << Edit([](TestPrefWindow *) {})
        << QStringList{
               QStringLiteral("SavePreferencesNotification [%1||-] hidden").arg(defaultSock)};
    // "%1" is part of the path text, never an argument, and the expected store keeps it as typed.
    QTest::newRow("socket path")
        << false << Edit([](TestPrefWindow *t) {
               t->control<QLineEdit>("sockPathTextField")->setText(QStringLiteral("/tmp/s %1"));
           })
        << QStringList{QStringLiteral("SocketPathChangedNotification [/tmp/s %1|-|-] hidden"),
                       QStringLiteral("SavePreferencesNotification [/tmp/s %1||-] hidden")};
    // An explicit radio with an empty field stores an empty path, the same result as choosing the
    // automatic radio.
    QTest::newRow("explicit path left empty")
        << false
        << Edit([](TestPrefWindow *t) { t->control<QLineEdit>("sockPathTextField")->clear(); })
        << QStringList{QStringLiteral("SocketPathChangedNotification [|-|-] hidden"),
                       QStringLiteral("SavePreferencesNotification [||-] hidden")};
    // With the automatic radio, text typed into the disabled field is not stored.
    QTest::newRow("agent chooses its socket")
        << false << Edit([](TestPrefWindow *t) {
               t->control<QButtonGroup>("sockPathRadio")->button(0)->click();
               t->control<QLineEdit>("sockPathTextField")->setText(QStringLiteral("/ignored"));
           })
        << QStringList{QStringLiteral("SocketPathChangedNotification [|-|-] hidden"),
                       QStringLiteral("SavePreferencesNotification [||-] hidden")};
    // One line per setter in the order Save calls them. The socket is written before its
    // notification, and the env-file notification comes twice: once with only the file stored
    // (shell "-") and once after the shell became "sh".
    QTest::newRow("everything, setters in order")
        << false << Edit([](TestPrefWindow *t) {
               t->control<QCheckBox>("loginItemCheckbox")->click();
               t->control<QLineEdit>("sockPathTextField")->setText(QStringLiteral("/tmp/new"));
               t->control<QCheckBox>("createEnvCheckbox")->click();
               t->control<QLineEdit>("envPathTextField")->setText(QStringLiteral("~/env"));
               t->control<QButtonGroup>("envFormatRadio")->button(1)->click();
           })
        << QStringList{QStringLiteral("add %1").arg(HelperBundlePath),
                       QStringLiteral("SocketPathChangedNotification [/tmp/new|-|-] hidden"),
                       QStringLiteral("AgentEnvFileChangedNotification [/tmp/new|~/env|-] hidden"),
                       QStringLiteral("AgentEnvFileChangedNotification [/tmp/new|~/env|sh] hidden"),
                       QStringLiteral("SavePreferencesNotification [/tmp/new|~/env|sh] hidden")};
    // The helper is the only login item, so unticking it removes index 0. Picking a syntax while
    // the file switch is off writes no shell and posts no file notification.
    QTest::newRow("file off keeps syntax, login item removed")
        << true << Edit([](TestPrefWindow *t) {
               t->control<QCheckBox>("loginItemCheckbox")->click();
               t->control<QButtonGroup>("envFormatRadio")->button(1)->setChecked(true);
           })
        << QStringList{
               QStringLiteral("remove 0"),
               QStringLiteral("SavePreferencesNotification [%1||-] hidden").arg(defaultSock)};
}

// Runs a save_data row: the edit happens before the recorder exists, then Save is clicked and the
// journal is compared line by line.
void TestPrefWindow::save()
{
    QFETCH(bool, loginItemBefore);
    QFETCH(std::function<void(TestPrefWindow *)>, edit);
    QFETCH(QStringList, expected);

    // Prevents an upgrade, which could add its own login-item calls to the journal.
    m_defaults->setInteger(7, prefs::PrefVersionKey);
    QList<session::LoginItem> items;
    if (loginItemBefore)
        items.append(loginItem(HelperBundlePath));
    PrefController &prefs = makeController(items);
    prefs.makeKeyAndOrderFront();
    edit(this);
    QVERIFY(m_journal.isEmpty()); // edits stay in the controls

    // storeState() as the state shows which keys had been written when each notification arrived.
    NotificationRecorder recorder(&m_journal, [this] { return storeState(); });
    control<QPushButton>("saveButton")->click();

    QCOMPARE(m_journal, expected);
    // Each recorded notification must name the controller as its object.
    for (const void *object : recorder.objects)
        QCOMPARE(object, static_cast<const void *>(&prefs));
    // Save closes the window.
    QVERIFY(!prefs.window()->isVisible());
}

// Each row gives the settings stored before the window loads, an edit, the controls as shown after
// that edit, the controls when the window is shown again after Save, and the file afterwards.
// Differences between the two shownState columns show how Save normalises empty or switched-off
// values.
void TestPrefWindow::windowShowsWhatSaveDoes_data()
{
    QTest::addColumn<QVariantMap>("stored");
    QTest::addColumn<std::function<void(TestPrefWindow *)>>("edit");
    QTest::addColumn<QString>("beforeSave"); // shownState() after the edit
    QTest::addColumn<QString>("afterSave");  // shownState() when the window comes back
    QTest::addColumn<QString>("store");

    using Edit = std::function<void(TestPrefWindow *)>;
    const QString sock = QDir::homePath() + QStringLiteral("/.ssh-agent-socket");
    const QString env = QDir::homePath() + QStringLiteral("/.ssh-agent-env");
    // The placeholder hints as shownState prints them, in brackets, when their field is empty.
    const QString ownSocket = QStringLiteral("(Empty: ssh-agent chooses its own path)");
    const QString noFile = QStringLiteral("(Empty: no file is written)");
    const QVariantMap withFile{{prefs::SocketPathKey, QStringLiteral("/tmp/s")},
                               {prefs::EnvFileKey, QStringLiteral("/tmp/env")},
                               {prefs::EnvShellKey, QStringLiteral("sh")}};
    // The name is a string literal, so capturing the pointer in the returned Edit stays valid for
    // the row's lifetime.
    const auto clear = [](const char *name) {
        return Edit([name](TestPrefWindow *t) { t->control<QLineEdit>(name)->clear(); });
    };
    const auto click = [](const char *name) {
        return Edit([name](TestPrefWindow *t) { t->control<QAbstractButton>(name)->click(); });
    };

    QTest::newRow("factory defaults")
        << QVariantMap() << Edit([](TestPrefWindow *) {})
        << QStringLiteral("socket 1 %1; file off off:%2; syntax off off").arg(sock, noFile)
        << QStringLiteral("socket 1 %1; file off off:%2; syntax off off").arg(sock, noFile)
        << QStringLiteral("[%1||-] hidden").arg(sock);
    // Emptying the explicit path keeps radio 1 until Save. When shown again the window reads the
    // stored empty path as the automatic choice: radio 0, field disabled with its hint.
    QTest::newRow("socket path emptied")
        << withFile << clear("sockPathTextField")
        << QStringLiteral("socket 1 %1; file on /tmp/env; syntax on on").arg(ownSocket)
        << QStringLiteral("socket 0 off:%1; file on /tmp/env; syntax on on").arg(ownSocket)
        << QStringLiteral("[|/tmp/env|sh] hidden");
    // The old path stays visible but disabled until Save. After Save the stored path is empty, so
    // the field shows only its hint.
    QTest::newRow("socket path left to ssh-agent")
        << withFile << click("sockPathAutomaticRadio")
        << QStringLiteral("socket 0 off:/tmp/s; file on /tmp/env; syntax on on")
        << QStringLiteral("socket 0 off:%1; file on /tmp/env; syntax on on").arg(ownSocket)
        << QStringLiteral("[|/tmp/env|sh] hidden");
    // With no file stored, switching the file on fills the home-directory default. Save writes
    // "csh" because syntax button 0 is selected when no shell is stored.
    QTest::newRow("file switched on")
        << QVariantMap{{prefs::SocketPathKey, QStringLiteral("/tmp/s")}}
        << click("createEnvCheckbox")
        << QStringLiteral("socket 1 /tmp/s; file on %1; syntax on on").arg(env)
        << QStringLiteral("socket 1 /tmp/s; file on %1; syntax on on").arg(env)
        << QStringLiteral("[/tmp/s|%1|csh] hidden").arg(env);
    // Turning the switch off and on again keeps "/tmp/mine" rather than putting the default back.
    QTest::newRow("file switched on again keeps the typed path")
        << QVariantMap{{prefs::SocketPathKey, QStringLiteral("/tmp/s")}}
        << Edit([](TestPrefWindow *t) {
               t->control<QCheckBox>("createEnvCheckbox")->click();
               t->control<QLineEdit>("envPathTextField")->setText(QStringLiteral("/tmp/mine"));
               t->control<QCheckBox>("createEnvCheckbox")->click();
               t->control<QCheckBox>("createEnvCheckbox")->click();
           })
        << QStringLiteral("socket 1 /tmp/s; file on /tmp/mine; syntax on on")
        << QStringLiteral("socket 1 /tmp/s; file on /tmp/mine; syntax on on")
        << QStringLiteral("[/tmp/s|/tmp/mine|csh] hidden");
    // An empty file path is saved as "no file", and the reopened window has the switch off. The
    // stored shell "sh" is kept.
    QTest::newRow("file path emptied")
        << withFile << clear("envPathTextField")
        << QStringLiteral("socket 1 /tmp/s; file on %1; syntax on on").arg(noFile)
        << QStringLiteral("socket 1 /tmp/s; file off off:%1; syntax off off").arg(noFile)
        << QStringLiteral("[/tmp/s||sh] hidden");
    // The disabled field still shows the old path until Save; afterwards the stored path is empty
    // and only the hint shows.
    QTest::newRow("file switched off")
        << withFile << click("createEnvCheckbox")
        << QStringLiteral("socket 1 /tmp/s; file off off:/tmp/env; syntax off off")
        << QStringLiteral("socket 1 /tmp/s; file off off:%1; syntax off off").arg(noFile)
        << QStringLiteral("[/tmp/s||sh] hidden");
}

void TestPrefWindow::windowShowsWhatSaveDoes()
{
    QFETCH(QVariantMap, stored);
    QFETCH(std::function<void(TestPrefWindow *)>, edit);
    QFETCH(QString, beforeSave);
    QFETCH(QString, afterSave);
    QFETCH(QString, store);

    // Writes each row's keys before the controller exists, so the window loads from them.
    for (auto it = stored.cbegin(); it != stored.cend(); ++it)
        m_defaults->setObject(it.value(), it.key());
    m_defaults->setInteger(7, prefs::PrefVersionKey);
    PrefController &prefs = makeController();
    prefs.makeKeyAndOrderFront();
    edit(this);
    QCOMPARE(shownState(), beforeSave);

    control<QPushButton>("saveButton")->click();
    QCOMPARE(storeState(), store);
    // Save hid the window; showing it again reloads the controls from the store, which is what
    // afterSave checks.
    prefs.makeKeyAndOrderFront();
    QCOMPARE(shownState(), afterSave);
}

// The key is stored as the string "true" or "false", or is absent. Absent shows the checkbox
// ticked. A save writes the key and posts SessionAgentChangedNotification only when the checkbox
// differs from what was stored.
void TestPrefWindow::sessionAgentCheckbox_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<bool>("shownChecked");
    QTest::addColumn<bool>("click");
    QTest::addColumn<QVariant>("storedAfterSave");
    QTest::addColumn<bool>("notified");

    QTest::newRow("default, untouched: nothing written")
        << QVariant() << true << false << QVariant() << false;
    QTest::newRow("default, switched off")
        << QVariant() << true << true << QVariant(QStringLiteral("false")) << true;
    QTest::newRow("off, switched on") << QVariant(QStringLiteral("false")) << false << true
                                      << QVariant(QStringLiteral("true")) << true;
    QTest::newRow("off, untouched") << QVariant(QStringLiteral("false")) << false << false
                                    << QVariant(QStringLiteral("false")) << false;
}

void TestPrefWindow::sessionAgentCheckbox()
{
    QFETCH(QVariant, stored);
    QFETCH(bool, shownChecked);
    QFETCH(bool, click);
    QFETCH(QVariant, storedAfterSave);
    QFETCH(bool, notified);

    m_defaults->setInteger(7, prefs::PrefVersionKey);
    // Left unset in the first two rows so the default comes from the controller.
    if (stored.isValid())
        m_defaults->setObject(stored, prefs::SessionAgentKey);
    PrefController &prefs = makeController();
    prefs.makeKeyAndOrderFront();
    auto *checkbox = control<QCheckBox>("sessionAgentCheckbox");
    QCOMPARE(checkbox->isChecked(), shownChecked);
    if (click)
        checkbox->click();

    NotificationRecorder recorder(&m_journal, [this] { return storeState(); });
    control<QPushButton>("saveButton")->click();

    // filter() matches the name as a substring of each journal line, which also carries the store
    // state.
    QCOMPARE(m_journal.filter(prefs::SessionAgentChangedNotification).size(), notified ? 1 : 0);
    // Read directly from the file, where QSettings returns the value as the string compared here.
    QSettings file(m_defaults->fileName(), QSettings::IniFormat);
    QCOMPARE(file.value(prefs::SessionAgentKey), storedAfterSave);
    // After Save the controller reports the value the checkbox shows.
    QCOMPARE(checkbox->isChecked(), prefs.publishesToSession());
}

// Changes every General control, then cancels. Nothing may be stored or notified, the helper must
// not be added, and the reopened window must show the stored settings again.
void TestPrefWindow::cancelRestoresStoredSettings()
{
    m_defaults->setObject(QStringLiteral("/tmp/stored"), prefs::SocketPathKey);
    m_defaults->setObject(QStringLiteral("/tmp/env"), prefs::EnvFileKey);
    m_defaults->setObject(QStringLiteral("sh"), prefs::EnvShellKey);
    m_defaults->setInteger(7, prefs::PrefVersionKey);
    PrefController &prefs = makeController();
    prefs.makeKeyAndOrderFront();
    const QString before = storeState();

    control<QButtonGroup>("sockPathRadio")->button(0)->click();
    control<QLineEdit>("sockPathTextField")->setText(QStringLiteral("/tmp/edited"));
    control<QCheckBox>("createEnvCheckbox")->click();
    // The stored shell "sh" selects button 1, so clicking button 0 is a real change for Cancel to
    // undo.
    control<QButtonGroup>("envFormatRadio")->button(0)->click();
    control<QCheckBox>("loginItemCheckbox")->click();

    NotificationRecorder recorder(&m_journal, [this] { return storeState(); });
    control<QPushButton>("cancelButton")->click();

    QVERIFY(!prefs.window()->isVisible());
    QVERIFY(m_journal.isEmpty());
    // Shows the window again, so the Escape check below goes to a visible window.
    prefs.makeKeyAndOrderFront();
    QCOMPARE(storeState(), before);
    QCOMPARE(control<QButtonGroup>("sockPathRadio")->checkedId(), 1);
    QCOMPARE(control<QLineEdit>("sockPathTextField")->text(), QStringLiteral("/tmp/stored"));
    QVERIFY(control<QLineEdit>("sockPathTextField")->isEnabled());
    QVERIFY(control<QCheckBox>("createEnvCheckbox")->isChecked());
    QVERIFY(control<QLineEdit>("envPathTextField")->isEnabled());
    QCOMPARE(control<QButtonGroup>("envFormatRadio")->checkedId(), 1);
    QVERIFY(!control<QCheckBox>("loginItemCheckbox")->isChecked());

    // Escape cancels too.
    control<QLineEdit>("sockPathTextField")->setText(QStringLiteral("/tmp/edited"));
    // The key goes to the window, not a control, and must act like the Cancel button.
    QTest::keyClick(prefs.window(), Qt::Key_Escape);
    QVERIFY(!prefs.window()->isVisible());
    QCOMPARE(control<QLineEdit>("sockPathTextField")->text(), QStringLiteral("/tmp/stored"));
    QVERIFY(m_journal.isEmpty());
}

// sender is the object name of the control passed as the chooser's context, or empty for none.
// Only return code 1 fills a field: the socket button fills the socket field, and any other
// context, or none, fills the file field.
void TestPrefWindow::chosenPathFillsTargetField_data()
{
    QTest::addColumn<QString>("sender");
    QTest::addColumn<int>("returnCode");
    QTest::addColumn<QString>("sockText");
    QTest::addColumn<QString>("envText");

    // The space and "%@" check that the chosen path is copied as given.
    const QString chosen = QStringLiteral("/home/u/chosen %@");
    QTest::newRow("socket button, OK") << "sockPathButton" << 1 << chosen << "/env";
    QTest::newRow("file button, OK") << "envPathButton" << 1 << "/sock" << chosen;
    QTest::newRow("other control, OK") << "saveButton" << 1 << "/sock" << chosen;
    QTest::newRow("no control, OK") << QString() << 1 << "/sock" << chosen;
    QTest::newRow("socket button, Cancel") << "sockPathButton" << 0 << "/sock"
                                           << "/env";
    QTest::newRow("file button, Cancel") << "envPathButton" << 0 << "/sock"
                                         << "/env";
    QTest::newRow("file button, odd code") << "envPathButton" << 2 << "/sock"
                                           << "/env";
}

void TestPrefWindow::chosenPathFillsTargetField()
{
    QFETCH(QString, sender);
    QFETCH(int, returnCode);
    QFETCH(QString, sockText);
    QFETCH(QString, envText);

    // Both paths are stored, so a field that is not meant to change keeps a known value.
    m_defaults->setObject(QStringLiteral("/sock"), prefs::SocketPathKey);
    m_defaults->setObject(QStringLiteral("/env"), prefs::EnvFileKey);
    PrefController &prefs = makeController();
    // findChild also loads the window when the sender is named.
    const QObject *context =
        sender.isEmpty() ? nullptr : prefs.window()->findChild<QObject *>(sender);
    QVERIFY(sender.isEmpty() || context != nullptr);
    const QString before = storeState();

    // Called directly, the way a closing chooser would report back, without showing a dialog.
    prefs.choosePathDidEnd(QStringLiteral("/home/u/chosen %@"), returnCode, context);

    QCOMPARE(control<QLineEdit>("sockPathTextField")->text(), sockText);
    QCOMPARE(control<QLineEdit>("envPathTextField")->text(), envText);
    // Choosing a path only fills a control; the store is untouched until Save.
    QCOMPARE(storeState(), before);
}

// The chooser button opens a non-blocking, window-modal save dialog as a child of the window.
// Accepting it puts the full chosen path in the matching field; rejecting it changes neither
// field.
void TestPrefWindow::pathChooserIsSaveSheet()
{
    makeController();
    m_prefs->makeKeyAndOrderFront();
    // The full path the field should receive, built from the temporary directory.
    const QString chosen = QDir(m_dir->path()).filePath(QStringLiteral("agent.sock"));

    control<QPushButton>("sockPathButton")->click();
    auto *panel = m_prefs->window()->findChild<QFileDialog *>();
    QVERIFY(panel != nullptr);
    QVERIFY(panel->isVisible()); // the action has returned with the panel up
    QCOMPARE(panel->windowTitle(), QStringLiteral("Choose Path"));
    QCOMPARE(panel->windowModality(), Qt::WindowModal);
    QCOMPARE(panel->acceptMode(), QFileDialog::AcceptSave);
    QVERIFY(panel->defaultSuffix().isEmpty());
    panel->setDirectory(m_dir->path());
    panel->selectFile(QStringLiteral("agent.sock"));
    static_cast<QDialog *>(panel)->accept(); // the OK button
    QCOMPARE(control<QLineEdit>("sockPathTextField")->text(), chosen);
    // QTRY keeps the event loop running until the finished dialog is gone, so the findChild below
    // cannot return the old one.
    QTRY_VERIFY(m_prefs->window()->findChild<QFileDialog *>() == nullptr);

    // Turns the file section on so its chooser button is enabled.
    control<QCheckBox>("createEnvCheckbox")->click();
    const QString envBefore = control<QLineEdit>("envPathTextField")->text();
    control<QPushButton>("envPathButton")->click();
    panel = m_prefs->window()->findChild<QFileDialog *>();
    QVERIFY(panel != nullptr);
    panel->reject();
    QCOMPARE(control<QLineEdit>("envPathTextField")->text(), envBefore);
    QCOMPARE(control<QLineEdit>("sockPathTextField")->text(), chosen);
}

// Checks the Tab order of the listed controls, and that Save and Cancel show only on the General
// tab while About shows on both.
void TestPrefWindow::tabOrderAndPageButtons()
{
    makeController();
    m_prefs->makeKeyAndOrderFront();
    QWidget *window = m_prefs->window();
    // The order in which Tab goes through the controls, as it always was.
    const QStringList order{"preferencesTabs",
                            "sockPathAutomaticRadio",
                            "sockPathExplicitRadio",
                            "sockPathTextField",
                            "sockPathButton",
                            "createEnvCheckbox",
                            "envPathTextField",
                            "envPathButton",
                            "envFormatShRadio",
                            "envFormatCshRadio",
                            "sessionAgentCheckbox",
                            "loginItemCheckbox",
                            "keysList",
                            "addKeyButton",
                            "forgetKeyButton",
                            "refreshKeysButton",
                            "aboutButton",
                            "quitButton",
                            "cancelButton",
                            "saveButton"};
    // Walks the focus chain from the tab widget, recording each listed name the first time it
    // appears. The walk ends when the chain returns to its start or runs out.
    QStringList chain;
    QWidget *first = window->findChild<QWidget *>(order.first());
    QWidget *widget = first;
    do {
        // Widgets outside the list, such as the tab widget's own children, are skipped, so only
        // the relative order of the listed controls is compared.
        if (order.contains(widget->objectName()) && !chain.contains(widget->objectName()))
            chain << widget->objectName();
        widget = widget->nextInFocusChain();
    } while (widget != first && widget != nullptr);
    QCOMPARE(chain, order);

    // Save and Cancel are the General page's; the Keys page acts at once.
    auto *tabs = control<QTabWidget>("preferencesTabs");
    QVERIFY(control<QPushButton>("saveButton")->isVisible());
    QVERIFY(control<QPushButton>("cancelButton")->isVisible());
    tabs->setCurrentWidget(control<QWidget>("keysTab"));
    // Hidden with the General page, since the Keys page has no pending edits to save or cancel.
    QVERIFY(!control<QPushButton>("saveButton")->isVisible());
    QVERIFY(!control<QPushButton>("cancelButton")->isVisible());
    QVERIFY(control<QPushButton>("aboutButton")->isVisible());
    tabs->setCurrentWidget(control<QWidget>("generalTab"));
    QVERIFY(control<QPushButton>("saveButton")->isVisible());
}

// answer is a button label without its mnemonic, or a bracketed key or the close action. expected
// is empty for no effect, a notification name, or "terminate" for a quit request.
void TestPrefWindow::restartSheet_data()
{
    QTest::addColumn<QString>("answer"); // a button's text, or a key
    QTest::addColumn<QString>("expected");

    QTest::newRow("Cancel") << "Cancel"
                            << "";
    QTest::newRow("Return chooses Cancel") << "<Return>"
                                           << "";
    QTest::newRow("Escape chooses Cancel") << "<Escape>"
                                           << "";
    QTest::newRow("the close button chooses Cancel") << "<close>"
                                                     << "";
    QTest::newRow("Restart") << "Restart"
                             << "AgentRestartRequestNotification";
    QTest::newRow("Quit Keyhaven") << "Quit Keyhaven"
                                   << "terminate";
}

// Clicking Quit opens a window-modal restart question. Only Restart posts a notification, only
// Quit Keyhaven asks to quit, Cancel is the default, and the preferences window stays open
// whatever is chosen.
void TestPrefWindow::restartSheet()
{
    QFETCH(QString, answer);
    QFETCH(QString, expected);

    PrefController &prefs = makeController();
    prefs.makeKeyAndOrderFront();
    // The state text is empty, so a journal line is the name plus a space, which the trimmed()
    // comparison below removes.
    NotificationRecorder recorder(&m_journal, [] { return QString(); });

    control<QPushButton>("quitButton")->click();
    auto *sheet = prefs.window()->findChild<QMessageBox *>();
    QVERIFY(sheet != nullptr);
    QVERIFY(sheet->isVisible());
    QCOMPARE(sheet->windowModality(), Qt::WindowModal);
    QCOMPARE(sheet->text(), QStringLiteral("Restart SSH Agent"));
    QCOMPARE(sheet->informativeText(),
             QStringLiteral("Restart ssh-agent and reload SSH identities from the Keychain?"));
    QStringList buttons;
    // Mnemonic markers are stripped so the labels compare as plain text; sorting makes the check
    // independent of button order.
    for (QAbstractButton *button : sheet->buttons())
        buttons.append(platform::withoutMnemonic(button->text()));
    buttons.sort();
    QCOMPARE(buttons, (QStringList{"Cancel", "Quit Keyhaven", "Restart"}));
    // Cancel being the default is why the Return row expects no effect.
    QCOMPARE(platform::withoutMnemonic(sheet->defaultButton()->text()), QStringLiteral("Cancel"));

    if (answer == QLatin1String("<Return>")) {
        QTest::keyClick(sheet, Qt::Key_Return);
    } else if (answer == QLatin1String("<Escape>")) {
        QTest::keyClick(sheet, Qt::Key_Escape);
    } else if (answer == QLatin1String("<close>")) {
        sheet->close();
    } else {
        // Clicks the button whose label matches, so a row with an unknown label would click
        // nothing.
        for (QAbstractButton *button : sheet->buttons()) {
            if (platform::withoutMnemonic(button->text()) == answer)
                button->click();
        }
    }
    QVERIFY(!sheet->isVisible()); // answered

    // A quit request records the controller as its sender, and only the "terminate" row expects
    // one.
    QCOMPARE(m_quitSenders, expected == QLatin1String("terminate") ? QList<const void *>{&prefs}
                                                                   : QList<const void *>());
    // For "terminate" no notification is expected, so the joined journal must be empty.
    QCOMPARE(m_journal.join(QLatin1Char(',')).trimmed(),
             expected == QLatin1String("terminate") ? QString() : expected);
    if (!recorder.objects.isEmpty())
        QCOMPARE(recorder.objects.first(), static_cast<const void *>(&prefs));
    QVERIFY(prefs.window()->isVisible()); // the window stays open
    // The answered box is removed later, so QTRY runs the event loop until it is gone.
    QTRY_VERIFY(prefs.window()->findChild<QMessageBox *>() == nullptr);
}

// Columns: stored version (invalid means unset), bundle version string (invalid means none),
// login-item paths, the expected info log line, the expected kit calls, and the version stored
// after loading. A refresh removes the helper at its index and adds the helper path at the end.
void TestPrefWindow::upgrade_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QVariant>("running");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QString>("logged");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<qint64>("storedAfter");

    const QString entry = QStringLiteral("/old/place/KeyhavenHelper.app");
    const QString other = QStringLiteral("/usr/bin/other");
    // The helper is second in these rows, so it is removed at index 1.
    const QStringList refresh{QStringLiteral("remove 1"),
                              QStringLiteral("add %1").arg(HelperBundlePath)};
    const auto logLine = [](int from, int to) {
        return QStringLiteral("Upgrading preferences from version %1 to version %2")
            .arg(from)
            .arg(to);
    };

    // Unset reads as version 0, and loading logs an upgrade from 0 and refreshes the helper login
    // item.
    QTest::newRow("none stored, login item refreshed")
        << QVariant() << QVariant("7") << QStringList{other, entry} << logLine(0, 7) << refresh
        << qint64(7);
    // Without a helper item there is nothing to refresh, but the upgrade is still logged.
    QTest::newRow("none stored, no login item") << QVariant() << QVariant("7") << QStringList{other}
                                                << logLine(0, 7) << QStringList() << qint64(7);
    // Equal versions log nothing and leave login items alone.
    QTest::newRow("same version") << QVariant(7) << QVariant("7") << QStringList{other, entry}
                                  << QString() << QStringList() << qint64(7);
    // Going from 6 does not refresh the login item; from 5 or lower it does, as the next rows
    // show.
    QTest::newRow("6 to 7") << QVariant(6) << QVariant("7") << QStringList{other, entry}
                            << logLine(6, 7) << QStringList() << qint64(7);
    QTest::newRow("5 to 7, no login item") << QVariant(5) << QVariant("7") << QStringList{other}
                                           << logLine(5, 7) << QStringList() << qint64(7);
    QTest::newRow("5 to 7, login item") << QVariant(5) << QVariant("7") << QStringList{other, entry}
                                        << logLine(5, 7) << refresh << qint64(7);
    QTest::newRow("negative to 7") << QVariant(-3) << QVariant("7") << QStringList{other, entry}
                                   << logLine(-3, 7) << refresh << qint64(7);
    // A stored version above the bundle's is still logged, without a refresh, and replaced by the
    // bundle's 7.
    QTest::newRow("9 down to 7") << QVariant(9) << QVariant("7") << QStringList{other, entry}
                                 << logLine(9, 7) << QStringList() << qint64(7);
    // With no bundle version the running version reads as 0, and loading still logs "0 to 0" and
    // refreshes.
    QTest::newRow("no bundle version") << QVariant() << QVariant() << QStringList{other, entry}
                                       << logLine(0, 0) << refresh << qint64(0);
    // The helper is the only item here, so it is removed at index 0 before being added again.
    QTest::newRow("0 stored, no bundle version")
        << QVariant(0) << QVariant() << QStringList{entry} << logLine(0, 0)
        << QStringList{QStringLiteral("remove 0"), QStringLiteral("add %1").arg(HelperBundlePath)}
        << qint64(0);
    // The bundle version " 12b" is read as 12, equal to the stored value, so nothing is logged.
    QTest::newRow("leading number of the version")
        << QVariant(12) << QVariant(" 12b") << QStringList{entry} << QString() << QStringList()
        << qint64(12);
}

void TestPrefWindow::upgrade()
{
    QFETCH(QVariant, stored);
    QFETCH(QVariant, running);
    QFETCH(QStringList, items);
    QFETCH(QString, logged);
    QFETCH(QStringList, calls);
    QFETCH(qint64, storedAfter);

    // Unset rows leave the key absent rather than storing 0.
    if (stored.isValid())
        m_defaults->setInteger(stored.toLongLong(), prefs::PrefVersionKey);
    QMap<QString, QString> bundle;
    if (running.isValid())
        bundle.insert(platform::BundleVersionKey, running.toString());
    QList<session::LoginItem> list;
    for (const QString &path : items)
        list.append(loginItem(path));
    // Capture starts before the controller exists so no log line is missed.
    test::LogCapture log(QtInfoMsg);
    makeController(list, BundleInfo(bundle));

    // Loading the window is what runs the upgrade.
    m_prefs->window();

    QCOMPARE(log.lines, logged.isEmpty() ? QStringList() : QStringList{logged});
    QCOMPARE(m_journal, calls);
    QCOMPARE(m_defaults->integerForKey(prefs::PrefVersionKey), storedAfter);
    // The key is written even when the value is 0, so a stored version is always present after
    // loading.
    QVERIFY(m_defaults->objectForKey(prefs::PrefVersionKey).isValid());
}

void TestPrefWindow::aboutBox_data()
{
    QTest::addColumn<QVariant>("shortVersion");
    QTest::addColumn<QVariant>("build");
    QTest::addColumn<QVariant>("copyright");
    QTest::addColumn<QString>("versionLine");
    QTest::addColumn<QString>("copyLine");

    QTest::newRow("all") << QVariant("1.0.0") << QVariant("7") << QVariant("© 2026 %@ Keyhaven")
                         << "Version 1.0.0 (v7)"
                         << "© 2026 %@ Keyhaven";
    QTest::newRow("no short version")
        << QVariant() << QVariant("7") << QVariant("C") << "Version Unknown (v7)"
        << "C";
    QTest::newRow("no build number")
        << QVariant("1.%1") << QVariant() << QVariant("C") << "Version 1.%1"
        << "C";
    QTest::newRow("nothing") << QVariant() << QVariant() << QVariant() << "Version Unknown"
                             << "Unknown Copyright";
}

// Builds the bundle from only the keys each row supplies.
void TestPrefWindow::aboutBox()
{
    QFETCH(QVariant, shortVersion);
    QFETCH(QVariant, build);
    QFETCH(QVariant, copyright);
    QFETCH(QString, versionLine);
    QFETCH(QString, copyLine);

    QMap<QString, QString> bundle;
    if (shortVersion.isValid())
        bundle.insert(platform::BundleShortVersionKey, shortVersion.toString());
    if (build.isValid())
        bundle.insert(platform::BundleVersionKey, build.toString());
    if (copyright.isValid())
        bundle.insert(platform::BundleCopyrightKey, copyright.toString());
    makeController({}, BundleInfo(bundle));

    QCOMPARE(control<QLabel>("aboutVersionTextField")->text(), versionLine);
    QCOMPARE(control<QLabel>("aboutCopyTextField")->text(), copyLine);
    QCOMPARE(control<QLabel>("aboutCopyTextField")->textFormat(), Qt::PlainText);
}

// The About link is a flat, unfocusable, underlined button in a smaller font, drawn in the
// palette's link colour. Clicking it opens its own text as a URL only if that text is a valid
// https address.
void TestPrefWindow::aboutLinkLooksLikeALinkAndOpens()
{
    makeController();
    auto *link = control<QPushButton>("aboutURLButton");
    // The address as the interface file sets it.
    QCOMPARE(link->text(), QStringLiteral("https://keyhaven.org/"));
    QVERIFY(link->font().underline());
    QVERIFY(link->font().pointSizeF() < QApplication::font().pointSizeF());
    // The desktop's link colour, which reads on the window (the test's palette has the default
    // blue).
    QCOMPARE(link->palette().color(QPalette::ButtonText),
             QApplication::palette().color(QPalette::Link));
    QCOMPARE(link->focusPolicy(), Qt::NoFocus);
    QVERIFY(link->isFlat());

    // Routes https URLs opened through QDesktopServices to the openUrl slot instead of a browser.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "openUrl");
    m_prefs->makeKeyAndOrderFront();
    // The panel is shown so the click happens as it would for a user.
    m_prefs->showAboutPanel();
    link->click();
    QCOMPARE(m_openedUrls, QList<QUrl>{QUrl(QStringLiteral("https://keyhaven.org/"))});

    // A title that is no address opens nothing.
    link->setText(QStringLiteral("keyhaven.org"));
    link->click();
    link->setText(QStringLiteral("https://key haven.org/"));
    link->click();
    QCOMPARE(m_openedUrls.size(), 1);
    // Removed so later tests are not routed to this fixture.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
}

// kept says whether the palette's link colour is used unchanged; when it is not, the shown colour
// must be changed enough to read on the window colour while keeping its hue.
void TestPrefWindow::aboutLinkReadsOnItsWindow_data()
{
    QTest::addColumn<QColor>("window");
    QTest::addColumn<QColor>("link"); // the palette's own link colour
    QTest::addColumn<bool>("kept");   // whether the link is drawn in exactly that colour

    QTest::newRow("light window, pure blue")
        << QColor(0xef, 0xef, 0xef) << QColor(Qt::blue) << true;
    QTest::newRow("dark window, pure blue")
        << QColor(0x35, 0x35, 0x35) << QColor(Qt::blue) << false;
    QTest::newRow("black window, dark blue") << QColor(Qt::black) << QColor(0, 0, 0x80) << false;
    QTest::newRow("dark window, its theme's light blue")
        << QColor(0x31, 0x36, 0x3b) << QColor(0x3d, 0xae, 0xe9) << true;
    QTest::newRow("white window, its theme's pale blue")
        << QColor(Qt::white) << QColor(0x99, 0xcc, 0xff) << false;
}

// Checks the link colour when the palette is set before the window loads, and again after theme
// switches that the window sees when the About panel is shown again.
void TestPrefWindow::aboutLinkReadsOnItsWindow()
{
    QFETCH(QColor, window);
    QFETCH(QColor, link);
    QFETCH(bool, kept);

    const QPalette original = QApplication::palette();
    // Puts back the application palette even when a check returns early, so later tests get the
    // default palette.
    const auto restore = qScopeGuard([&] { QApplication::setPalette(original); });
    QPalette palette = original;
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::Link, link);
    makeController();
    const auto linkColor = [this] {
        return control<QPushButton>("aboutURLButton")->palette().color(QPalette::ButtonText);
    };
    // Hue is compared on the 0 to 1 scale of hslHueF, so 0.02 allows about 7 degrees of drift.
    const auto check = [&] {
        const QColor shown = linkColor();
        if (kept)
            QCOMPARE(shown, link);
        QVERIFY2(platform::contrastRatio(shown, window) >= platform::ReadableContrast,
                 qPrintable(shown.name()));
        // Still blue: the hue of the theme's link colour.
        QVERIFY2(qAbs(shown.toHsl().hslHueF() - link.toHsl().hslHueF()) < 0.02,
                 qPrintable(shown.name()));
    };
    // A palette set before the window loads, and a switch of the desktop's theme afterwards,
    // seen when the panel shows again.
    QApplication::setPalette(palette);
    // Loading under the changed palette must already give a readable link.
    m_prefs->window();
    check();
    QApplication::setPalette(original);
    m_prefs->showAboutPanel();
    m_prefs->dismissAboutPanel();
    // After going back to the original palette, showing the panel again sets the palette's own
    // link colour unchanged.
    QCOMPARE(linkColor(), original.color(QPalette::Link));
    QApplication::setPalette(palette);
    m_prefs->showAboutPanel();
    m_prefs->dismissAboutPanel();
    check();
}

// The About button shows a window-modal dialog owned by the preferences window. Its Close button
// hides only the dialog, and the dialog can be shown and dismissed again.
void TestPrefWindow::aboutSheetShowsAndCloses()
{
    makeController();
    m_prefs->makeKeyAndOrderFront();
    auto *about = control<QDialog>("aboutWindow");

    control<QPushButton>("aboutButton")->click();
    QVERIFY(about->isVisible()); // the action has returned with the sheet up
    QCOMPARE(about->windowModality(), Qt::WindowModal);
    QCOMPARE(about->parentWidget(), m_prefs->window());

    control<QPushButton>("aboutCloseButton")->click();
    QVERIFY(!about->isVisible());
    QVERIFY(m_prefs->window()->isVisible());
    // It can come again.
    m_prefs->showAboutPanel();
    QVERIFY(about->isVisible());
    m_prefs->dismissAboutPanel();
    QVERIFY(!about->isVisible());
}

// A configure request loads and shows the window, running the upgrade once. A second request must
// neither reload the window nor undo edits in it.
void TestPrefWindow::configureRequestShowsWindow()
{
    platform::Application application;
    test::LogCapture log(QtInfoMsg);
    PrefController &prefs = makeController();
    prefs::ConfigureScriptCommand(prefs).performDefaultImplementation();
    QVERIFY(prefs.isWindowLoaded());
    QVERIFY(prefs.window()->isVisible());
    // The one log line is the upgrade, since no version was stored.
    QCOMPARE(log.lines.size(), 1); // loaded with the upgrade step

    // Edits survive the window being asked for again.
    control<QLineEdit>("sockPathTextField")->setText(QStringLiteral("/tmp/edit"));
    prefs::ConfigureScriptCommand(prefs).performDefaultImplementation();
    QCOMPARE(control<QLineEdit>("sockPathTextField")->text(), QStringLiteral("/tmp/edit"));
    // Still one line: the second request did not reload the window.
    QCOMPARE(log.lines.size(), 1);
}

// The timer fires inside the modal alert's event loop, sends a configure request, notes whether
// the window loaded, then clicks the alert's first button to end it. Starting loadedWhileUp at
// true means a false result can only have come from the timer.
void TestPrefWindow::configureRequestWhileAlertIsUpDoesNothing()
{
    platform::Application application;
    PrefController &prefs = makeController();
    bool loadedWhileUp = true;
    QTimer::singleShot(0, this, [&] {
        prefs::ConfigureScriptCommand(prefs).performDefaultImplementation();
        loadedWhileUp = prefs.isWindowLoaded();
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        QVERIFY(box != nullptr);
        box->buttons().constFirst()->click();
    });
    // Blocks until the timer's click ends it.
    platform::modalAlertPresenter().runModalAlert({QStringLiteral("Problem"), QStringLiteral("m"),
                                                   QStringLiteral("OK"), QStringLiteral("Quit"),
                                                   QStringLiteral("Other")});
    QVERIFY(!loadedWhileUp);
    // The request was not kept for later either: the window is still not loaded after the alert
    // has gone.
    QVERIFY(!prefs.isWindowLoaded());
}

// Registers a session-bus service that runs a configure command, then calls its method from a
// gdbus process and expects the window to be shown.
void TestPrefWindow::configureRequestOverSessionBus()
{
    platform::Application application;
    PrefController &prefs = makeController();
    session::SessionBusService service(
        [&prefs] { prefs::ConfigureScriptCommand(prefs).performDefaultImplementation(); });
    // Skipped unless this process owns the service name, so a call cannot reach another owner.
    if (service.claim() != session::SessionBusService::Claim::Owned)
        QSKIP("no session bus of our own");

    // gdbus waits for a reply that this process gives from its own event loop, which QTRY keeps
    // running below.
    QProcess gdbus;
    gdbus.start(QStringLiteral("gdbus"),
                {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
                 session::bus::ServiceName, QStringLiteral("--object-path"),
                 session::bus::ObjectPath, QStringLiteral("--method"),
                 session::bus::InterfaceName + QLatin1Char('.') + session::bus::ConfigureMethod});
    // Waits up to ten seconds for gdbus to finish; exit code 0 means the method call got its
    // reply.
    QTRY_VERIFY_WITH_TIMEOUT(gdbus.state() == QProcess::NotRunning, 10000);
    QCOMPARE(gdbus.exitCode(), 0);
    QVERIFY(prefs.window()->isVisible());
}

// Generates main(), which creates the application object and runs every private slot of the class.
QTEST_MAIN(TestPrefWindow)
#include "tst_prefwindow.moc"
