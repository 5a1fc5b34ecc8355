#pragma once

#include "session/SessionBus.h"

#include <QObject>

namespace keyhaven::keys {
class KeySession;
}

namespace keyhaven::app {

// Answers the key requests that the command line sends over the session bus, on the running
// Keyhaven's side: with its agent, and with what it knows of the last loading of each key. The
// work runs on the keys' own thread; each reply goes once it is done.
class KeyRequests : public QObject
{
    Q_OBJECT

public:
    explicit KeyRequests(keys::KeySession &session, QObject *parent = nullptr);

    session::KeyRequestHandlers handlers();

    void addKey(const QString &path, posix::UniqueFd passphrase, session::ScriptReply reply);
    void forgetKey(const QString &path, session::ScriptReply reply);
    void listKeys(session::ScriptReply reply);

private:
    keys::KeySession &m_session;
};

} // namespace keyhaven::app
