/*
 * Decides at start whether to open the preferences window on its Keys page by itself. check()
 * stops at once when the application is headless or the KeysPageShown default is set. Otherwise it
 * runs keysWaitForPassphrases through keys::runInBackground on a copy of the folder, and on a true
 * result defers showKeysPage through platform::performDeferred. showKeysPage writes the default
 * before it shows the page, so that happens on one start only. checked() reports the outcome, true
 * only when the page was shown.
 */
#include "FirstRun.h"

#include "keychain/KeyringItems.h"
#include "keys/Background.h"
#include "keys/KeyInventory.h"
#include "platform/Application.h"
#include "platform/DeferredDelivery.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"
#include "prefs/PrefController.h"

#include <QPointer>

namespace keyhaven::app {

FirstRun::FirstRun(prefs::PrefController &prefs, platform::UserDefaults &defaults,
                   QString sshFolder, QObject *parent)
    : QObject(parent), m_prefs(prefs), m_defaults(defaults), m_sshFolder(std::move(sshFolder))
{}

bool FirstRun::keysWaitForPassphrases(const QString &sshFolder)
{
    // No agent socket and no load errors are given, since only the list of private keys is wanted;
    // an empty folder means there is nothing to ask about.
    const QStringList keys = keys::KeyInventory(sshFolder, std::nullopt, {}).privateKeysInFolder();
    if (keys.isEmpty())
        return false;
    // A keyring that cannot be listed gives false, so the page is not forced open on a keyring
    // that is locked or failing.
    const keychain::AccountList stored = keychain::listAccounts(keys::KeyringService);
    if (stored.status != keychain::KeychainStatus::Success)
        return false;
    // One key with a stored passphrase is enough to say no. For example, with two keys and a
    // passphrase stored for one of them, the result is false.
    for (const QString &key : keys) {
        if (stored.accounts.contains(key))
            return false;
    }
    return true;
}

void FirstRun::check()
{
    const platform::Application *application = platform::Application::shared();
    // A missing application object counts as not headless.
    const bool headless = application != nullptr && application->isHeadless();
    if (headless || m_defaults.objectForKey(KeysPageShownKey).toBool()) {
        Q_EMIT checked(false);
        return;
    }
    // The background lambda captures only a copy of the folder and calls the static check, so it
    // never reaches through `this`.
    keys::runInBackground(
        this, [folder = m_sshFolder] { return keysWaitForPassphrases(folder); },
        [this](bool due) {
            if (!due) {
                Q_EMIT checked(false);
                return;
            }
            // Never in the middle of an alert: once the application is free again.
            platform::performDeferred([self = QPointer<FirstRun>(this)] {
                if (self)
                    self->showKeysPage();
            });
        });
}

void FirstRun::showKeysPage()
{
    const platform::Application *application = platform::Application::shared();
    // Quitting shows nothing and leaves the default unset, so a later start can still show the
    // page.
    if (application != nullptr && application->isTerminationRequested()) {
        Q_EMIT checked(false);
        return;
    }
    // The default is written first, so the once-only rule holds however showing the page goes.
    m_defaults.setObject(true, KeysPageShownKey);
    platform::logLine(QStringLiteral("Keys in ") + m_sshFolder +
                      QStringLiteral(" and no stored passphrase for any: showing the Keys page"));
    m_prefs.showKeysPage();
    Q_EMIT checked(true);
}

} // namespace keyhaven::app
