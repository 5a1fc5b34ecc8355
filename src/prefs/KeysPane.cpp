/*
 * Drives the keys page of the preferences window. A QTreeWidget is filled from a KeyInventory that
 * is collected in the background, again whenever the page is shown or the session reports a change
 * of agent or keys. A read that is asked for while one runs is merged into a single reread.
 * Adding, forgetting and changing limits each run as background jobs counted in m_jobs, and their
 * outcomes become lines of the status text that updateStatus puts together. Each row keeps its
 * key's full path and two flags in item data, which the buttons and dialogs read back.
 */
#include "KeysPane.h"

#include "AddKeyDialog.h"
#include "KeyPolicyDialog.h"
#include "PrefController.h"

#include "keys/Background.h"
#include "keys/KeyEnrollment.h"
#include "keys/KeyLimitsStore.h"
#include "keys/KeySession.h"
#include "keys/Passphrase.h"
#include "platform/Alerts.h"
#include "platform/Files.h"
#include "platform/Sheets.h"

#include <QEvent>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>

#include <memory>

namespace keyhaven::prefs {

namespace {

// Column indices in display order; the resize loop in showKeys skips the last one, which the
// header stretches.
enum Column {
    PathColumn,
    TypeColumn,
    CommentColumn,
    PassphraseColumn,
    AgentColumn,
    ErrorColumn,
    LimitsColumn,
    CertificateColumn,
    FingerprintColumn // the last: it takes the room left
};

// What a row keeps of its key.
constexpr int PathRole = Qt::UserRole;
// True when there is anything to forget: a stored passphrase, or the key being loaded in the
// agent.
constexpr int ForgettableRole = Qt::UserRole + 1;
// True when the key's passphrase is stored in the keyring.
constexpr int StoredRole = Qt::UserRole + 2;

// The widest a column of long values (path, comment, error) is made to fit its contents, in
// average characters: beyond it the value is elided in its middle.
constexpr int LongColumnChars = 32;

// A path under the home folder as "~/...": shorter, and what the user recognises.
QString shownPath(const QString &path)
{
    const QString home = platform::homeDirectory();
    // Comparing against home plus "/" keeps a sibling folder from being shortened: for home
    // "/home/u", "/home/u/.ssh/id" becomes "~/.ssh/id", but "/home/u2/id" is left as it is; the
    // slash is kept by mid().
    if (!home.isEmpty() && home != QLatin1String("/") && path.startsWith(home + QLatin1Char('/')))
        return QLatin1Char('~') + path.mid(home.size());
    return path;
}

// The line of a message that tells what went wrong: its last (a message of key loading names the
// key and ssh-add on its first line). The whole message is the cell's tool tip.
QString reasonLine(const QString &message)
{
    const QStringList lines = message.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Empty lines are skipped, so "loading k\nbad passphrase\n" gives "bad passphrase", and an
    // empty message gives an empty line.
    return lines.isEmpty() ? QString() : lines.constLast().trimmed();
}

} // namespace

KeysPane::KeysPane(const Controls &controls, keys::KeySession &session, PrefController &prefs,
                   QWidget *window, QObject *parent)
    : QObject(parent), m_controls(controls), m_session(session), m_prefs(prefs), m_window(window)
{
    m_controls.list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_controls.list->header()->setStretchLastSection(true);
    // Paths and fingerprints differ at both ends: a long one loses its middle (the whole value is
    // the cell's tool tip).
    m_controls.list->setTextElideMode(Qt::ElideMiddle);
    // The filter on the page rereads the keys each time it is shown; see eventFilter.
    m_controls.page->installEventFilter(this);
    connect(m_controls.list, &QTreeWidget::itemSelectionChanged, this, [this] { updateButtons(); });
    // Double-click or Return on a key whose passphrase is not stored offers to add it.
    connect(m_controls.list, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem *item) {
        // Only rows without a stored passphrase open the add dialog; the dialog is filled from the
        // selected path, not from this item.
        if (item != nullptr && !item->data(PathColumn, StoredRole).toBool())
            showAddKeyDialog();
    });
    connect(m_controls.addButton, &QPushButton::clicked, this, [this] { showAddKeyDialog(); });
    connect(m_controls.forgetButton, &QPushButton::clicked, this, [this] { forgetSelectedKey(); });
    connect(m_controls.refreshButton, &QPushButton::clicked, this, [this] { refresh(); });
    connect(m_controls.policyButton, &QPushButton::clicked, this, [this] { showPolicyDialog(); });
    // Changes are acted on only while the page is visible; a hidden page catches up when it is
    // next shown.
    connect(&m_session, &keys::KeySession::agentChanged, this, [this] { refreshIfShown(); });
    connect(&m_session, &keys::KeySession::keysChanged, this, [this] { refreshIfShown(); });
    updateButtons();
}

KeysPane::~KeysPane() = default;

QString KeysPane::keysFolder()
{
    return keys::KeyInventory::userSshFolder();
}

bool KeysPane::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_controls.page && event->type() == QEvent::Show)
        refresh();
    // The event goes on to its target: the filter only watches.
    return QObject::eventFilter(watched, event);
}

void KeysPane::refreshIfShown()
{
    if (m_controls.page->isVisible())
        refresh();
}

void KeysPane::refresh()
{
    // A second read is not started while one runs; it is marked and done once the current one
    // returns.
    if (m_reading) {
        m_readAgain = true;
        return;
    }
    m_reading = true;
    // Before the first read m_read is false, so the status says the keys are being read.
    updateStatus();
    keys::KeyInventory inventory(keysFolder(), m_session.agentSocket(), m_session.loadErrors());
    inventory.setKeyLimits(m_prefs.allKeyLimits());
    inventory.setAgentNotAnswering(m_session.agentState() ==
                                   keys::KeySession::AgentState::NotAnswering);
    ++m_jobs;
    keys::runInBackground(
        this, [inventory] { return inventory.collect(); },
        [this](const keys::KeyInventory::Result &result) {
            --m_jobs;
            m_reading = false;
            // A stale result is dropped without being shown, and the reread starts at once.
            if (m_readAgain) {
                // Already out of date: the agent or the keys changed while it was read.
                m_readAgain = false;
                refresh();
                return;
            }
            showKeys(result);
        });
}

void KeysPane::showKeys(const keys::KeyInventory::Result &result)
{
    // The selection is taken before the list is cleared, and restored below on the row with the
    // same full path.
    const QString selected = selectedPath();
    m_keyringError = result.keyringError;
    m_read = true;
    QTreeWidget *list = m_controls.list;
    list->clear();
    for (const keys::KeyFacts &key : result.keys) {
        auto *item = new QTreeWidgetItem(list);
        item->setText(PathColumn, shownPath(key.path));
        item->setToolTip(PathColumn, key.path);
        item->setData(PathColumn, PathRole, key.path);
        // Stored in the row so that updateButtons can decide without the inventory result.
        item->setData(PathColumn, ForgettableRole,
                      key.passphraseStored || key.inAgent.value_or(false));
        item->setData(PathColumn, StoredRole, key.passphraseStored);
        // With no type known, the type column is left empty rather than showing a bare bit count.
        if (!key.type.isEmpty())
            item->setText(TypeColumn, QStringLiteral("%1 %2").arg(key.type).arg(key.bits));
        item->setText(CommentColumn, key.comment);
        item->setToolTip(CommentColumn, key.comment);
        if (key.passphraseStored) {
            item->setText(PassphraseColumn, tr("Stored"));
        } else {
            // Not loaded at the agent's start until it is: say what to do.
            item->setText(PassphraseColumn, tr("Not stored"));
            item->setToolTip(PassphraseColumn,
                             tr("Select the key and press Add Key… (or double-click it) to store "
                                "its passphrase in the keyring"));
        }
        // An agent that does not answer takes precedence; with no answer about the agent at all,
        // the column stays empty.
        if (key.agentNotAnswering) {
            item->setText(AgentColumn, tr("Agent not answering"));
            item->setToolTip(AgentColumn, tr("The agent runs but answers nobody: it has been "
                                             "stopped. Relaunch it, or let it go on (SIGCONT)."));
        } else if (key.inAgent) {
            item->setText(AgentColumn, *key.inAgent ? tr("Loaded") : tr("Not loaded"));
        }
        item->setText(ErrorColumn, reasonLine(key.lastError));
        item->setToolTip(ErrorColumn, key.lastError);
        item->setText(FingerprintColumn, key.fingerprint);
        item->setToolTip(FingerprintColumn, key.fingerprint);
        if (!key.limits.isEmpty())
            item->setText(LimitsColumn, keys::KeyLimitsStore::describe(key.limits));
        if (key.certificate)
            item->setText(CertificateColumn, tr("Valid %1").arg(*key.certificate));
        if (key.path == selected)
            item->setSelected(true);
    }
    // Each column fits its values, up to a width beyond which a long one is elided; the last one
    // takes the room left.
    const int longest = list->fontMetrics().averageCharWidth() * LongColumnChars;
    for (int column = 0; column < list->columnCount() - 1; ++column) {
        list->resizeColumnToContents(column);
        if (list->columnWidth(column) > longest)
            list->setColumnWidth(column, longest);
    }
    updateButtons();
    updateStatus();
    Q_EMIT listUpdated();
}

// It reads the rows as last shown, so before the first read it is false.
bool KeysPane::anyPassphraseStored() const
{
    const QTreeWidget *list = m_controls.list;
    for (int row = 0; row < list->topLevelItemCount(); ++row) {
        if (list->topLevelItem(row)->data(PathColumn, StoredRole).toBool())
            return true;
    }
    return false;
}

QString KeysPane::selectedPath() const
{
    const QList<QTreeWidgetItem *> selected = m_controls.list->selectedItems();
    return selected.isEmpty() ? QString() : selected.first()->data(PathColumn, PathRole).toString();
}

void KeysPane::updateButtons()
{
    const QList<QTreeWidgetItem *> selected = m_controls.list->selectedItems();
    // Forget is disabled while a forget runs, and for keys with nothing to forget.
    m_controls.forgetButton->setEnabled(
        !m_forgetting && !selected.isEmpty() &&
        selected.first()->data(PathColumn, ForgettableRole).toBool());
    // Limits can be set on any selected key, whether its passphrase is stored or not.
    m_controls.policyButton->setEnabled(!selected.isEmpty());
}

void KeysPane::updateStatus()
{
    QStringList lines;
    // The lines appear in a fixed order: forget message, policy message, reading note, keyring
    // error, hints.
    if (!m_forgetMessage.isEmpty())
        lines << m_forgetMessage;
    if (!m_policyMessage.isEmpty())
        lines << m_policyMessage;
    if (!m_read)
        lines << tr("Reading the keys…");
    if (m_keyringError)
        lines << *m_keyringError;
    // Nothing loads any of the keys yet: say how that changes.
    if (m_read && !m_keyringError && m_controls.list->topLevelItemCount() > 0 &&
        !anyPassphraseStored()) {
        lines << tr("No passphrase is stored yet, so the agent loads none of these keys: select "
                    "a key and press Add Key… to store its passphrase in the keyring.");
    }
    if (m_read && !m_session.agentSocket()) {
        lines << tr("No agent runs: a key added now is checked with an agent of its own, and "
                    "loaded when the agent starts.");
    }
    m_controls.lockNote->setVisible(m_prefs.removesKeysWhenLocked());
    m_controls.status->setText(lines.join(QLatin1Char('\n')));
}

void KeysPane::showAddKeyDialog()
{
    // An existing add dialog is raised rather than opening a second one.
    if (m_addDialog) {
        m_addDialog->raise();
        return;
    }
    auto *dialog = new AddKeyDialog(keysFolder(), m_window);
    m_addDialog = dialog;
    // The selected key is the one to add, as a rule.
    if (const QString selected = selectedPath(); !selected.isEmpty())
        dialog->setKeyPath(selected);
    connect(dialog, &AddKeyDialog::addRequested, this, [this, dialog] { addKey(dialog); });
    // The dialog deletes itself once it is closed, however it is closed.
    connect(dialog, &QDialog::finished, dialog, &QObject::deleteLater);
    platform::beginSheet(dialog, m_window);
}

void KeysPane::addKey(AddKeyDialog *dialog)
{
    const QString path = dialog->keyPath();
    // The passphrase leaves the field here, and lives on only until the job has used it.
    auto passphrase = std::make_shared<keys::Passphrase>(dialog->takePassphrase());
    const std::optional<QString> socket = m_session.agentSocket();
    dialog->setChecking(true);
    ++m_jobs;
    keys::runInBackground(
        this,
        [path, passphrase = std::move(passphrase), socket,
         limits = m_prefs.keyLimits(path)]() mutable {
            const keys::EnrollmentResult result =
                keys::KeyEnrollment(socket).add(path, *passphrase, limits);
            passphrase.reset();
            return result;
        },
        [this, dialog = QPointer<AddKeyDialog>(dialog),
         path](const keys::EnrollmentResult &result) {
            --m_jobs;
            keys::KeyEnrollment::logResult(QStringLiteral("added"), path, result);
            if (result.ok) {
                m_session.setLoadError(path, std::nullopt);
                m_session.noteKeysChanged();
            }
            if (!dialog)
                return;
            dialog->setChecking(false);
            // On failure the dialog stays open with its error, and setChecking(false) has put
            // focus back in the passphrase field.
            if (result.ok)
                dialog->accept();
            else
                dialog->showError(result.message);
        });
}

void KeysPane::showPolicyDialog()
{
    const QList<QTreeWidgetItem *> selected = m_controls.list->selectedItems();
    if (selected.isEmpty())
        return;
    if (m_policyDialog) {
        m_policyDialog->raise();
        return;
    }
    // The path and the stored flag are taken when the dialog opens, so a list refreshed meanwhile
    // does not change which key gets the new limits.
    const QString path = selected.first()->data(PathColumn, PathRole).toString();
    const bool stored = selected.first()->data(PathColumn, StoredRole).toBool();
    auto *dialog = new KeyPolicyDialog(shownPath(path), m_prefs.keyLimits(path), m_window);
    m_policyDialog = dialog;
    connect(dialog, &QDialog::accepted, this,
            [this, dialog, path, stored] { applyPolicy(path, dialog->limits(), stored); });
    connect(dialog, &QDialog::finished, dialog, &QObject::deleteLater);
    platform::beginSheet(dialog, m_window);
}

void KeysPane::applyPolicy(const QString &path, const agent::KeyLimits &limits, bool stored)
{
    // The limits are saved in every case; an agent reload happens only when there is one to hold
    // the key.
    m_prefs.setKeyLimits(path, limits);
    const std::optional<QString> socket = m_session.agentSocket();
    // Without an agent, or without a stored passphrase, there is nothing loaded to replace; the
    // next load uses the saved limits.
    if (!socket || !stored) {
        m_policyMessage.clear();
        m_session.noteKeysChanged();
        return;
    }
    // The agent holds the key with its old limits: it gets it again with the new ones.
    m_policyMessage = tr("Loading \u201c%1\u201d with its new limits\u2026").arg(shownPath(path));
    updateStatus();
    ++m_jobs;
    keys::runInBackground(
        this, [path, limits, socket] { return keys::KeyEnrollment(socket).reload(path, limits); },
        [this, path](const std::optional<keys::EnrollmentResult> &result) {
            --m_jobs;
            // A failed reload leaves its message in the status and as the key's load error;
            // success, or no result at all, clears the status line.
            m_policyMessage = result && !result->ok ? result->message : QString();
            // An empty result is neither logged nor recorded as a load error.
            if (result) {
                keys::KeyEnrollment::logResult(QStringLiteral("loaded with its new limits"), path,
                                               *result);
                m_session.setLoadError(path,
                                       result->ok ? std::nullopt : std::optional(result->message));
            }
            m_session.noteKeysChanged();
            updateStatus();
        });
}

void KeysPane::forgetSelectedKey()
{
    const QString path = selectedPath();
    if (path.isEmpty() || m_forgetting)
        return;
    // Cancel is the default button and Forget the alternate one; only the alternate answer forgets
    // the key.
    platform::beginAlertSheet(
        {tr("Forget Key"),
         tr("Delete the passphrase of \"%1\" from the keyring, and remove the key from the "
            "agent? It is then no longer loaded when the agent starts.")
             .arg(path),
         tr("Cancel"), tr("Forget"), QString(), platform::AlertAnswer::DefaultButton},
        m_window, [this, path](platform::AlertAnswer answer) {
            // The path is the one selected when the alert opened, not when it was answered.
            if (answer == platform::AlertAnswer::AlternateButton)
                forgetKey(path);
        });
}

void KeysPane::forgetKey(const QString &path)
{
    // Set before the job starts, so updateButtons disables Forget until the result arrives.
    m_forgetting = true;
    m_forgetMessage = tr("Forgetting \"%1\"…").arg(path);
    updateButtons();
    updateStatus();
    const std::optional<QString> socket = m_session.agentSocket();
    ++m_jobs;
    keys::runInBackground(
        this, [path, socket] { return keys::KeyEnrollment(socket).forget(path); },
        [this, path](const keys::EnrollmentResult &result) {
            --m_jobs;
            keys::KeyEnrollment::logResult(QStringLiteral("forgotten"), path, result);
            m_forgetting = false;
            // A failure message stays in the status until the next forget replaces or clears it.
            m_forgetMessage = result.ok ? QString() : result.message;
            updateButtons();
            updateStatus();
            m_session.noteKeysChanged();
        });
}

} // namespace keyhaven::prefs
