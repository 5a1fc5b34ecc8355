#pragma once

#include "SessionBus.h"

#include <QDBusContext>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>

#include <functional>

namespace keyhaven::session {

// The object exported on the session bus. Configure hands over to its handler and returns at
// once; the key requests answer later (delayed replies), once their handler is done, and only
// to a caller of this user.
class ScriptingObject : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.keyhaven.Keyhaven")

public:
    explicit ScriptingObject(std::function<void()> configure, QObject *parent = nullptr);

    void setKeyRequests(KeyRequestHandlers handlers) { m_keys = std::move(handlers); }

public Q_SLOTS:
    Q_SCRIPTABLE void Configure();
    Q_SCRIPTABLE void AddKey(const QString &path, const QDBusUnixFileDescriptor &passphrase);
    Q_SCRIPTABLE void ForgetKey(const QString &path);
    Q_SCRIPTABLE QString ListKeys();
    Q_SCRIPTABLE QString SetKeyLimits(const QString &path, bool confirm, qlonglong lifetime,
                                      const QStringList &destinations);

private:
    // Takes over the reply to the call under way: once the caller is known to be this user,
    // `handle` runs with the reply, which sends the result (as the reply's one text argument
    // when `withText`).
    void answerLater(bool withText, std::function<void(ScriptReply)> handle);

    std::function<void()> m_configure;
    KeyRequestHandlers m_keys;
};

} // namespace keyhaven::session
