/*
 * A synchronous observer registry keyed by notification name, optionally narrowed to one sender.
 * Each registration gets a fresh id from m_nextId. postNotification uses that id to skip handlers
 * removed while the delivery runs.
 */
#include "NotificationCenter.h"

#include <algorithm>

namespace keyhaven::platform {

NotificationCenter &NotificationCenter::defaultCenter()
{
    static NotificationCenter center;
    return center;
}

void NotificationCenter::addObserver(const void *observer, Handler handler, const QString &name,
                                     const void *object)
{
    // Ids only grow and are never reused, so a removed registration cannot be mistaken for a later
    // one.
    m_registrations.push_back({m_nextId++, observer, name, object, std::move(handler)});
}

void NotificationCenter::removeObserver(const void *observer)
{
    // Drops every registration of that observer, whatever its name or sender.
    std::erase_if(m_registrations,
                  [observer](const Registration &r) { return r.observer == observer; });
}

bool NotificationCenter::isRegistered(quint64 id) const
{
    return std::any_of(m_registrations.begin(), m_registrations.end(),
                       [id](const Registration &r) { return r.id == id; });
}

void NotificationCenter::postNotification(const QString &name, const void *object)
{
    // Handlers may add or remove observers while the post runs: work on a snapshot, and skip
    // whoever was removed in the meantime.
    std::vector<std::pair<quint64, Handler>> matching;
    for (const Registration &r : m_registrations) {
        // A registration with a null object matches every sender; a null poster reaches only those
        // registrations.
        if (r.name == name && (r.object == nullptr || r.object == object))
            matching.emplace_back(r.id, r.handler);
    }
    const Notification notification{name, object};
    for (const auto &[id, handler] : matching) {
        // An observer added during this post is not in the snapshot, so it first hears the next
        // post.
        if (isRegistered(id))
            handler(notification);
    }
}

} // namespace keyhaven::platform
