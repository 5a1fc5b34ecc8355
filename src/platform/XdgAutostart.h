#pragma once

#include "LoginItems.h"

namespace keyhaven::platform {

// Login items as the XDG autostart entries in $XDG_CONFIG_HOME/autostart.
class XdgAutostart : public LoginItemsKit
{
public:
    XdgAutostart();
    explicit XdgAutostart(QString autostartDirectory);

    LoginItemList copyLoginItems() override;
    int addURLAtEnd(const QUrl &url, bool hidden) override;
    int remove(int index) override;

private:
    QString m_directory;
};

} // namespace keyhaven::platform
