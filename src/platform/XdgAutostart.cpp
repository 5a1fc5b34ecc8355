#include "XdgAutostart.h"

#include <QStandardPaths>

namespace keyhaven::platform {

XdgAutostart::XdgAutostart()
    : XdgAutostart(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                   QStringLiteral("/autostart"))
{
}

XdgAutostart::XdgAutostart(QString autostartDirectory) : m_directory(std::move(autostartDirectory))
{
}

LoginItemList XdgAutostart::copyLoginItems()
{
    return {};
}

int XdgAutostart::addURLAtEnd(const QUrl &, bool)
{
    return -1;
}

int XdgAutostart::remove(int)
{
    return -1;
}

} // namespace keyhaven::platform
