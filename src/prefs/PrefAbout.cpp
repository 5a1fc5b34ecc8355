#include "PrefController.h"

#include "platform/LinkColor.h"
#include "platform/OpenURL.h"
#include "platform/Sheets.h"
#include "platform/SystemFonts.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QUrl>

namespace keyhaven::prefs {

void PrefController::configureAboutBox()
{
    const std::optional<QString> shortVersion = m_bundleInfo.value(platform::BundleShortVersionKey);
    const std::optional<QString> buildNumber = m_bundleInfo.value(platform::BundleVersionKey);
    const std::optional<QString> copyright = m_bundleInfo.value(platform::BundleCopyrightKey);

    // Filled by concatenation: a version text is shown as it is, whatever it holds.
    // (QString::arg fills its text in one pass: a "%1" in a version stays as it is.)
    QString versionLine = tr("Version %1").arg(shortVersion.value_or(tr("Unknown")));
    if (buildNumber)
        versionLine += tr(" (v%1)").arg(*buildNumber);
    m_aboutVersionTextField->setText(versionLine);
    m_aboutCopyTextField->setText(copyright.value_or(tr("Unknown Copyright")));

    // The link keeps its address from the interface file and is drawn as a web link: small,
    // in the desktop's link colour (blue, and readable on the window, light or dark),
    // underlined and centred, without a focus frame.
    QFont linkFont = platform::smallSystemFont();
    linkFont.setUnderline(true);
    m_aboutURLButton->setFont(linkFont);
    colorAboutLink();
    m_aboutURLButton->setFlat(true);
    m_aboutURLButton->setFocusPolicy(Qt::NoFocus);
}

void PrefController::colorAboutLink()
{
    const QColor link = platform::readableLinkColor(QApplication::palette(m_aboutWindow));
    QPalette linkPalette = m_aboutURLButton->palette();
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        for (const QPalette::ColorRole role : {QPalette::ButtonText, QPalette::WindowText})
            linkPalette.setColor(group, role, link);
    }
    m_aboutURLButton->setPalette(linkPalette);
}

void PrefController::showAboutPanel()
{
    // The desktop may have changed between a light and a dark theme since.
    colorAboutLink();
    platform::beginSheet(m_aboutWindow, window());
}

void PrefController::dismissAboutPanel()
{
    platform::endSheet(m_aboutWindow);
    m_aboutWindow->hide();
}

void PrefController::showWebPage(const QAbstractButton *sender)
{
    platform::openURL(QUrl(sender->text(), QUrl::StrictMode));
}

} // namespace keyhaven::prefs
