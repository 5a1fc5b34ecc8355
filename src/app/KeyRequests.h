#pragma once

#include "agent/KeyLimits.h"
#include "session/SessionBus.h"

#include <QObject>

namespace keyhaven::keys {
class KeySession;
}
namespace keyhaven::platform {
class UserDefaults;
}

namespace keyhaven::app {

// Answers the key requests that the command line sends over the session bus, on the running
// Keyhaven's side: with its agent, and with what it knows of the last loading of each key. The
// work runs on the keys' own thread; each reply goes once it is done.
class KeyRequests : public QObject
{
    Q_OBJECT

public:
    // `defaults`: the preferences that hold each key's limits.
    KeyRequests(keys::KeySession &session, platform::UserDefaults &defaults,
                QObject *parent = nullptr);

    session::KeyRequestHandlers handlers();

    void addKey(const QString &path, posix::UniqueFd passphrase, session::ScriptReply reply);
    void forgetKey(const QString &path, session::ScriptReply reply);
    void listKeys(session::ScriptReply reply);
    // Stores the key's limits and, while the agent runs and the keyring holds the key, loads it
    // again with them.
    void setKeyLimits(const QString &path, const agent::KeyLimits &limits,
                      session::ScriptReply reply);

private:
    keys::KeySession &m_session;
    platform::UserDefaults &m_defaults;
};

} // namespace keyhaven::app
