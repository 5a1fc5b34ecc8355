#pragma once

#include "BusTypes.h"
#include "SessionBus.h"

#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

namespace keyhaven::session {

// The object exported on the session bus, behind the adaptor generated from the interface's XML.
// It lives on the bus service's own thread. Every method answers later (a delayed reply), and
// only to a caller of this user: Configure once its handler has run on the main thread, the key
// requests once their handlers reply, WaitingFor at once.
class ScriptingObject : public QObject, protected QDBusContext
{
    Q_OBJECT

public:
    // `configure` runs on `mainThread`'s thread.
    ScriptingObject(std::function<void()> configure, QObject *mainThread,
                    QObject *parent = nullptr);
    ~ScriptingObject() override;

    void setKeyRequests(KeyRequestHandlers handlers) { m_keys = std::move(handlers); }

    // The interface's methods, as the adaptor calls them.
    void Configure();
    bool AddKey(const QString &path, const QDBusUnixFileDescriptor &passphrase);
    void ForgetKey(const QString &path);
    KeyEntryList ListKeys();
    bool SetKeyLimits(const QString &path, bool confirm, qlonglong lifetime,
                      const QStringList &destinations);
    uint WaitingFor();

private:
    // Whether a call whose sender has left the bus before it was read is still carried out.
    enum class Departed { Refuse, Accept };
    // Takes over the reply to the call under way: once its sender is known to be this user,
    // `handle` runs (on this object's thread) with the call; any other sender is refused, and so
    // is one that has left the bus, unless `departed` accepts it.
    void whenCallerIsOurs(std::function<void(const QDBusMessage &call)> handle,
                          Departed departed = Departed::Refuse);

    std::function<void()> m_configure;
    QPointer<QObject> m_mainThread;
    KeyRequestHandlers m_keys;
};

} // namespace keyhaven::session
