/*
 * Drives the Keys page of a real preferences window through its widgets, as a user would, and
 * waits for the readings that each action starts. The constructor gives every driver its own
 * preferences file in a temporary folder, with a stored preference version of 7 and an empty set
 * of login items. Widgets are found by object name under the controller's window, and clicks and
 * typing go through QTest. Before each action that can start a reading, a spy on the pane's
 * listUpdated is made, so a reading that ends at once is still caught. Each wait gives up after
 * WaitMs.
 */
#include "KeysPaneDriver.h"

#include "keys/Background.h"
#include "platform/Mnemonics.h"
#include "prefs/KeyPolicyDialog.h"
#include "prefs/KeysPane.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

namespace keyhaven::test {

namespace {

// Has no login items to list, and answers 0 to any change without doing anything.
class NoLoginItems : public session::LoginItemsKit
{
public:
    session::LoginItemList copyLoginItems() override { return {0, {}}; }
    int addURLAtEnd(const QUrl &, bool) override { return 0; }
    int remove(int) override { return 0; }
};

// A check or a reading takes a few ssh-add and ssh-keygen runs.
constexpr int WaitMs = 30000;

} // namespace

// m_dir is declared before m_defaults, so the temporary folder exists when the prefs file path is
// taken from it. Reordering the members would break this.
KeysPaneDriver::KeysPaneDriver(keys::KeySession &session)
    : m_defaults(
          std::make_unique<platform::UserDefaults>(m_dir.filePath(QStringLiteral("prefs.conf"))))
{
    // Written before the controller is made. The bundle version given below is also 7, so both
    // versions match.
    m_defaults->setInteger(7, prefs::PrefVersionKey);
    m_prefs = std::make_unique<prefs::PrefController>(
        *m_defaults, platform::BundleInfo({{platform::BundleVersionKey, QStringLiteral("7")}}),
        QStringLiteral("/opt/keyhaven/KeyhavenHelper.app"), std::make_unique<NoLoginItems>(),
        &session);
}

KeysPaneDriver::~KeysPaneDriver()
{
    // A reading or a check still under way ends before its window goes.
    keys::waitForBackgroundJobs(WaitMs);
}

// Returns false when no reading ends within WaitMs.
bool KeysPaneDriver::showKeys()
{
    m_prefs->makeKeyAndOrderFront();
    auto *tabs = control<QTabWidget>("preferencesTabs");
    // The spy exists before the tab changes, so the listUpdated that the change sets going cannot
    // be missed.
    QSignalSpy updated(m_prefs->keysPane(), &prefs::KeysPane::listUpdated);
    tabs->setCurrentWidget(control<QWidget>("keysTab"));
    return updated.wait(WaitMs);
}

bool KeysPaneDriver::waitForList()
{
    QSignalSpy updated(m_prefs->keysPane(), &prefs::KeysPane::listUpdated);
    return updated.wait(WaitMs);
}

// Matches on the Key column's tool tip, which holds the full path, not on its text, which shows
// the home folder as "~". The first match wins, and a linear scan is used.
QTreeWidgetItem *KeysPaneDriver::row(const QString &path)
{
    auto *list = control<QTreeWidget>("keysList");
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        if (list->topLevelItem(i)->toolTip(Key) == path)
            return list->topLevelItem(i);
    }
    return nullptr;
}

QString KeysPaneDriver::cell(const QString &path, Column column)
{
    const QTreeWidgetItem *item = row(path);
    // A readable marker in place of a null item, so a test's comparison fails with a value instead
    // of a crash.
    return item != nullptr ? item->text(column) : QStringLiteral("<no row>");
}

QString KeysPaneDriver::status()
{
    return control<QLabel>("keysStatusLabel")->text();
}

QDialog *KeysPaneDriver::addDialog()
{
    return m_prefs->window()->findChild<QDialog *>(QStringLiteral("addKeyDialog"));
}

std::optional<QString> KeysPaneDriver::addKey(const QString &path, const QString &passphrase)
{
    // After a failed try the sheet is still up and is used again; only without one is Add Key
    // pressed.
    if (addDialog() == nullptr)
        QTest::mouseClick(control<QPushButton>("addKeyButton"), Qt::LeftButton);
    // QPointer, because the sheet may be deleted once the key is added.
    QPointer<QDialog> dialog = addDialog();
    if (dialog == nullptr || !dialog->isVisible())
        return QStringLiteral("<no sheet>");
    auto *pathField = dialog->findChild<QLineEdit *>(QStringLiteral("addKeyPathField"));
    auto *passphraseField = dialog->findChild<QLineEdit *>(QStringLiteral("addKeyPassphraseField"));
    auto *message = dialog->findChild<QLabel *>(QStringLiteral("addKeyMessageLabel"));
    pathField->clear();
    QTest::keyClicks(pathField, path);
    passphraseField->clear();
    QTest::keyClicks(passphraseField, passphrase);
    // Made before Add is pressed, so a reading that follows the added key is counted even if it
    // ends during the wait below.
    QSignalSpy updated(m_prefs->keysPane(), &prefs::KeysPane::listUpdated);
    QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("addKeyConfirmButton")),
                      Qt::LeftButton);
    // The field is emptied as soon as Add has taken the passphrase.
    if (!passphraseField->text().isEmpty())
        return QStringLiteral("<passphrase left in its field>");
    // Ends when the sheet is gone or hidden, or when its message no longer says the check is
    // running, for example after it says "Bad passphrase".
    if (!waitUntil(
            [&] {
                return dialog.isNull() || !dialog->isVisible() ||
                       message->text() != QStringLiteral("Checking the passphrase…");
            },
            WaitMs))
        return QStringLiteral("<the check did not end>");
    // Still up, so the check failed: its message is the result.
    if (!dialog.isNull() && dialog->isVisible())
        return message->text();
    // Added: the list is read again.
    if (updated.isEmpty() && !updated.wait(WaitMs))
        return QStringLiteral("<the list was not read again>");
    return std::nullopt;
}

// Returns false when the key has no row, Forget is disabled, no message box appears, or it lacks
// the wanted button.
bool KeysPaneDriver::forgetKey(const QString &path, bool confirm)
{
    QTreeWidgetItem *item = row(path);
    if (item == nullptr)
        return false;
    item->treeWidget()->setCurrentItem(item);
    auto *forget = control<QPushButton>("forgetKeyButton");
    if (!forget->isEnabled())
        return false;
    QTest::mouseClick(forget, Qt::LeftButton);
    auto *sheet = m_prefs->window()->findChild<QMessageBox *>();
    if (sheet == nullptr || !sheet->isVisible())
        return false;
    QAbstractButton *answer = nullptr;
    for (QAbstractButton *button : sheet->buttons()) {
        // Compared through platform::withoutMnemonic, so a button whose text carries a mnemonic
        // still matches. If several match, the last one found is used.
        if (platform::withoutMnemonic(button->text()) ==
            (confirm ? QStringLiteral("Forget") : QStringLiteral("Cancel")))
            answer = button;
    }
    if (answer == nullptr)
        return false;
    QSignalSpy updated(m_prefs->keysPane(), &prefs::KeysPane::listUpdated);
    answer->click();
    // Cancel need not start a reading, so no listUpdated is awaited.
    if (!confirm) {
        // Whatever the answer set going has ended, and the list shows what came of it.
        return waitUntil([this] { return !m_prefs->keysPane()->hasWorkUnderWay(); }, WaitMs);
    }
    return updated.wait(WaitMs);
}

// Null when the key has no row or Policy… is disabled. Otherwise the first KeyPolicyDialog under
// the window is returned.
prefs::KeyPolicyDialog *KeysPaneDriver::openPolicy(const QString &path)
{
    QTreeWidgetItem *item = row(path);
    if (!item)
        return nullptr;
    control<QTreeWidget>("keysList")->setCurrentItem(item);
    auto *button = control<QPushButton>("keyPolicyButton");
    if (!button->isEnabled())
        return nullptr;
    button->click();
    return m_prefs->window()->findChild<prefs::KeyPolicyDialog *>();
}

} // namespace keyhaven::test
