/*
 * Refuses invalid or relative URLs, such as one with no scheme, before QDesktopServices sees them.
 */
#include "OpenURL.h"

#include <QDesktopServices>
#include <QUrl>

namespace keyhaven::platform {

bool openURL(const QUrl &url)
{
    if (!url.isValid() || url.isRelative())
        return false;
    return QDesktopServices::openUrl(url);
}

} // namespace keyhaven::platform
