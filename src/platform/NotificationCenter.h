#pragma once

#include <QString>

#include <functional>
#include <vector>

namespace keyhaven::platform {

// A notification carries its name and its poster, nothing else.
struct Notification
{
    QString name;
    const void *object = nullptr;
};

// Observers by name, from any sender or from one; delivered synchronously inside the post,
// in the order in which they were registered.
class NotificationCenter
{
public:
    using Handler = std::function<void(const Notification &)>;

    static NotificationCenter &defaultCenter();

    // `object` null: notifications from any sender.
    void addObserver(const void *observer, Handler handler, const QString &name,
                     const void *object = nullptr);
    void removeObserver(const void *observer);
    void postNotification(const QString &name, const void *object);

private:
    struct Registration
    {
        quint64 id;
        const void *observer;
        QString name;
        const void *object;
        Handler handler;
    };
    bool isRegistered(quint64 id) const;

    std::vector<Registration> m_registrations;
    quint64 m_nextId = 1;
};

} // namespace keyhaven::platform
