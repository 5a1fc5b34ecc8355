#include "PrefController.h"

#include "KeysPane.h"

#include "ui_About.h"
#include "ui_Preferences.h"

#include "platform/Alerts.h"
#include "platform/ButtonTags.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Sheets.h"
#include "platform/UserDefaults.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>

#include <limits>

namespace keyhaven::prefs {
namespace {

// The leading decimal number of a version text ("7", " 12b"), as a signed 32-bit integer;
// 0 when there is none. Out-of-range numbers stop at the nearest limit.
qint32 leadingIntValue(const std::optional<QString> &text)
{
    if (!text)
        return 0;
    const QString trimmed = text->trimmed();
    qsizetype i = 0;
    bool negative = false;
    if (i < trimmed.size() && (trimmed[i] == QLatin1Char('-') || trimmed[i] == QLatin1Char('+'))) {
        negative = trimmed[i] == QLatin1Char('-');
        ++i;
    }
    qint64 value = 0;
    for (; i < trimmed.size() && trimmed[i] >= QLatin1Char('0') && trimmed[i] <= QLatin1Char('9');
         ++i) {
        value = value * 10 + (trimmed[i].unicode() - u'0');
        if (value > std::numeric_limits<qint32>::max())
            return negative ? std::numeric_limits<qint32>::min()
                            : std::numeric_limits<qint32>::max();
    }
    return static_cast<qint32>(negative ? -value : value);
}

// The window's first width, in average characters: the Keys page's columns side by side.
constexpr int InitialWidthChars = 120;

// The last version whose login item must be made again for the running bundle.
constexpr qint64 LastVersionWithOldLoginItem = 5;

// Offered when the environment file is switched on with no path: the file that the shell
// start-up lines in the documentation read, spelt out in full so that the field shows exactly
// the path that will be written.
QString suggestedEnvironmentFile()
{
    return platform::appendingPathComponent(platform::homeDirectory(),
                                            QStringLiteral(".ssh-agent-env"));
}

} // namespace

std::unique_ptr<QWidget> PrefController::loadWindow()
{
    auto window = std::make_unique<QDialog>();
    Ui::PreferencesWindow form;
    form.setupUi(window.get());

    m_sockPathRadio = form.sockPathRadio;
    m_sockPathTextField = form.sockPathTextField;
    m_sockPathButton = form.sockPathButton;
    m_createEnvCheckbox = form.createEnvCheckbox;
    m_envPathTextField = form.envPathTextField;
    m_envPathButton = form.envPathButton;
    m_envFormatRadio = form.envFormatRadio;
    m_envFormatBox = form.envFormatBox;
    m_sessionAgentCheckbox = form.sessionAgentCheckbox;
    m_removeKeysWhenLockedCheckbox = form.removeKeysWhenLockedCheckbox;
    m_loginItemCheckbox = form.loginItemCheckbox;
    platform::assignButtonTags(m_sockPathRadio);
    platform::assignButtonTags(m_envFormatRadio);

    // The About panel is a second window of the same interface, hidden until shown as a sheet.
    m_aboutWindow = new QDialog(window.get());
    Ui::AboutPanel about;
    about.setupUi(m_aboutWindow);
    m_aboutWindow->setObjectName(QStringLiteral("aboutWindow"));
    m_aboutVersionTextField = about.aboutVersionTextField;
    m_aboutCopyTextField = about.aboutCopyTextField;
    m_aboutURLButton = about.aboutURLButton;

    connect(m_sockPathRadio, &QButtonGroup::idToggled, this, [this](int, bool checked) {
        if (checked)
            changeSockPath();
    });
    connect(m_createEnvCheckbox, &QCheckBox::toggled, this, [this] { changeEnvFile(); });
    connect(m_sockPathButton, &QPushButton::clicked, this,
            [this] { choosePath(m_sockPathButton); });
    connect(m_envPathButton, &QPushButton::clicked, this, [this] { choosePath(m_envPathButton); });
    connect(form.quitButton, &QPushButton::clicked, this, [this] { quitProgram(); });
    connect(form.saveButton, &QPushButton::clicked, this, [this] { savePrefs(); });
    connect(form.cancelButton, &QPushButton::clicked, this, [this] { discardPrefs(); });
    // Escape and the window's close button cancel the edits, as the Cancel button does.
    connect(window.get(), &QDialog::rejected, this, [this] { discardPrefs(); });
    connect(form.aboutButton, &QPushButton::clicked, this, [this] { showAboutPanel(); });
    connect(about.aboutCloseButton, &QPushButton::clicked, this, [this] { dismissAboutPanel(); });
    connect(m_aboutURLButton, &QPushButton::clicked, this,
            [this] { showWebPage(m_aboutURLButton); });

    // Save and Cancel are the General page's: the Keys page acts at once.
    m_preferencesTabs = form.preferencesTabs;
    m_generalTab = form.generalTab;
    m_keysTab = form.keysTab;
    const auto showPageButtons = [tabs = form.preferencesTabs, general = form.generalTab,
                                  save = form.saveButton, cancel = form.cancelButton] {
        const bool onGeneral = tabs->currentWidget() == general;
        save->setVisible(onGeneral);
        cancel->setVisible(onGeneral);
    };
    connect(form.preferencesTabs, &QTabWidget::currentChanged, this, showPageButtons);
    showPageButtons();

    // At first as large as its contents ask, and wide enough for the Keys page's list, as far
    // as the screen allows; the user may make it smaller, down to what the layout needs.
    const int listWidth = window->fontMetrics().averageCharWidth() * InitialWidthChars;
    QSize initial = window->sizeHint().expandedTo(QSize(listWidth, 0));
    if (const QScreen *screen = window->screen())
        initial = initial.boundedTo(screen->availableGeometry().size() * 9 / 10);
    window->resize(initial.expandedTo(window->minimumSizeHint()));

    // Its own controller, which lives and goes with the window.
    m_keysPane = new KeysPane({form.keysTab, form.keysList, form.keysStatusLabel, form.addKeyButton,
                               form.forgetKeyButton, form.refreshKeysButton, form.keyPolicyButton,
                               form.keysLockNoteLabel},
                              *m_keySession, *this, window.get(), window.get());
    return window;
}

void PrefController::showKeysPage()
{
    window();
    m_preferencesTabs->setCurrentWidget(m_keysTab);
    makeKeyAndOrderFront();
}

void PrefController::windowDidLoad()
{
    upgradePreferences();
    updateUIFromDefaults();
    configureAboutBox();
}

void PrefController::upgradePreferences()
{
    const qint64 storedVersion = m_defaults.integerForKey(PrefVersionKey);
    const qint32 runningVersion = leadingIntValue(m_bundleInfo.value(platform::BundleVersionKey));
    if (storedVersion != 0 && storedVersion == runningVersion)
        return;
    platform::logLine(
        UpgradeLogFormat.arg(QString::number(storedVersion), QString::number(runningVersion)));
    // Entries made by those releases name another bundle: make the entry again for this one.
    if (storedVersion <= LastVersionWithOldLoginItem && removeFromLoginItems())
        addToLoginItems();
    m_defaults.setInteger(runningVersion, PrefVersionKey);
}

void PrefController::updateUIFromDefaults()
{
    m_loginItemCheckbox->setChecked(loginItemIndex() != NotFoundIndex);

    const std::optional<QString> socketPath = explicitSocketPath();
    m_sockPathRadio->button(socketPath ? 1 : 0)->setChecked(true);
    m_sockPathTextField->setText(socketPath.value_or(QString()));
    m_sockPathTextField->setEnabled(socketPath.has_value());
    m_sockPathButton->setEnabled(socketPath.has_value());

    const std::optional<QString> envFile = agentEnvironmentFile();
    const qint32 shell = agentEnvironmentShell();
    m_createEnvCheckbox->setChecked(envFile.has_value());
    m_envPathTextField->setText(envFile.value_or(QString()));
    if (QAbstractButton *format = m_envFormatRadio->button(shell))
        format->setChecked(true);
    setEnvFileControlsEnabled(envFile.has_value());

    m_sessionAgentCheckbox->setChecked(publishesToSession());
    m_removeKeysWhenLockedCheckbox->setChecked(removesKeysWhenLocked());
}

void PrefController::updateDefaultsFromUI()
{
    if (m_loginItemCheckbox->isChecked())
        addToLoginItems();
    else
        removeFromLoginItems();

    if (m_sockPathRadio->checkedId() != 0)
        setExplicitSocketPath(m_sockPathTextField->text());
    else
        setExplicitSocketPath(std::nullopt);

    if (m_createEnvCheckbox->isChecked()) {
        setAgentEnvironmentFile(m_envPathTextField->text());
        setAgentEnvironmentShell(m_envFormatRadio->checkedId());
    } else {
        setAgentEnvironmentFile(std::nullopt);
    }

    // Written only when changed: an untouched preference keeps following the default.
    if (m_sessionAgentCheckbox->isChecked() != publishesToSession())
        setPublishesToSession(m_sessionAgentCheckbox->isChecked());
    if (m_removeKeysWhenLockedCheckbox->isChecked() != removesKeysWhenLocked())
        setRemovesKeysWhenLocked(m_removeKeysWhenLockedCheckbox->isChecked());
}

void PrefController::changeSockPath()
{
    const bool explicitPath = m_sockPathRadio->checkedId() == 1;
    m_sockPathTextField->setEnabled(explicitPath);
    m_sockPathButton->setEnabled(explicitPath);
}

void PrefController::changeEnvFile()
{
    const bool createFile = m_createEnvCheckbox->isChecked();
    // A ticked box with no path would write no file; a path typed earlier is kept.
    if (createFile && m_envPathTextField->text().isEmpty())
        m_envPathTextField->setText(suggestedEnvironmentFile());
    setEnvFileControlsEnabled(createFile);
}

void PrefController::setEnvFileControlsEnabled(bool enabled)
{
    m_envPathTextField->setEnabled(enabled);
    m_envFormatBox->setEnabled(enabled);
    m_envPathButton->setEnabled(enabled);
}

void PrefController::choosePath(const QObject *sender)
{
    platform::beginSavePanelSheet(window(), tr("Choose Path"),
                                  [this, sender](int returnCode, const QString &filename) {
                                      choosePathDidEnd(filename, returnCode, sender);
                                  });
}

void PrefController::choosePathDidEnd(const QString &filename, qint32 returnCode,
                                      const QObject *contextInfo)
{
    if (returnCode != 1)
        return;
    if (contextInfo == m_sockPathButton)
        m_sockPathTextField->setText(filename);
    else
        m_envPathTextField->setText(filename);
}

void PrefController::quitProgram()
{
    platform::beginAlertSheet(
        {tr("Restart SSH Agent"),
         tr("Restart ssh-agent and reload SSH identities from the Keychain?"), tr("Cancel"),
         tr("Quit Keyhaven"), tr("Restart"), platform::AlertAnswer::DefaultButton},
        window(), [this](platform::AlertAnswer answer) { quitConfirmSheetDidEnd(answer); });
}

void PrefController::quitConfirmSheetDidEnd(platform::AlertAnswer answer)
{
    switch (answer) {
    case platform::AlertAnswer::AlternateButton:
        m_quit(this);
        break;
    case platform::AlertAnswer::OtherButton:
        platform::NotificationCenter::defaultCenter().postNotification(
            AgentRestartRequestNotification, this);
        break;
    default:
        break;
    }
}

void PrefController::savePrefs()
{
    orderOut();
    updateDefaultsFromUI();
    // An empty path reads back as none, and a login item may not have been written: show what
    // was stored, not what was typed.
    updateUIFromDefaults();
    platform::NotificationCenter::defaultCenter().postNotification(SavePreferencesNotification,
                                                                   this);
}

void PrefController::discardPrefs()
{
    orderOut();
    updateUIFromDefaults();
}

} // namespace keyhaven::prefs
