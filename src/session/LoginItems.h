#pragma once

#include <QList>
#include <QString>
#include <QUrl>

namespace keyhaven::session {

// One of the programs that the desktop session starts at login.
struct LoginItem
{
    QUrl url; // file URL of the bundle (or program) the entry starts
    bool hidden = false;
};

struct LoginItemList
{
    int status = 0; // 0: `items` holds the list
    QList<LoginItem> items;
};

// The user's login items. Each call is synchronous and answers a status, 0 for success.
class LoginItemsKit
{
public:
    virtual ~LoginItemsKit() = default;
    virtual LoginItemList copyLoginItems() = 0;
    virtual int addURLAtEnd(const QUrl &url, bool hidden) = 0;
    // `index` addresses the order of copyLoginItems().
    virtual int remove(int index) = 0;
};

} // namespace keyhaven::session
