#include "PrefController.h"

namespace keyhaven::prefs {

namespace {

// The last component of the URL's file-system path; a trailing slash is not a component.
QString lastPathComponent(const QUrl &url)
{
    QString path = url.path(QUrl::FullyDecoded);
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path.section(QLatin1Char('/'), -1);
}

} // namespace

qint32 PrefController::loginItemIndex()
{
    const session::LoginItemList list = m_loginItems->copyLoginItems();
    // A list that cannot be read counts as one without the application.
    if (list.status != 0)
        return NotFoundIndex;
    for (qsizetype position = 0; position < list.items.size(); ++position) {
        const QUrl &url = list.items.at(position).url;
        // The bundle's name alone decides, whatever folder holds it, with letter case as is.
        if (!url.isEmpty() && lastPathComponent(url) == HelperBundleName)
            return static_cast<qint32>(position);
    }
    return NotFoundIndex;
}

void PrefController::addToLoginItems()
{
    if (loginItemIndex() != NotFoundIndex)
        return;
    // Whether the entry was written shows in the next loginItemIndex(); nothing is reported.
    m_loginItems->addURLAtEnd(QUrl::fromLocalFile(m_bundlePath), false);
}

bool PrefController::removeFromLoginItems()
{
    const qint32 position = loginItemIndex();
    if (position == NotFoundIndex)
        return false;
    m_loginItems->remove(position);
    return true;
}

} // namespace keyhaven::prefs
