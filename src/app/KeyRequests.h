#pragma once

#include "agent/KeyLimits.h"
#include "keys/KeyEnrollment.h"
#include "session/SessionBus.h"

#include <QElapsedTimer>
#include <QList>
#include <QMutex>
#include <QObject>

#include <chrono>
#include <memory>

namespace keyhaven::keys {
class KeySession;
}
namespace keyhaven::platform {
class UserDefaults;
}

namespace keyhaven::app {

// Answers the key requests that the command line sends over the session bus, on the running
// Keyhaven's side: with its agent, and with what it knows of the last loading of each key.
//
// Each request is a job of its own on the keys' threads, so that none waits behind another (a
// listing does not wait for an addition whose passphrase is slow to come). A request that comes
// while the main thread is held (the agent's start, an alert) waits a moment for it, and is then
// answered Busy with what Keyhaven waits for. Only so many requests are taken at once; one more
// is refused at once. Its methods may be called from any thread.
class KeyRequests : public QObject
{
    Q_OBJECT

public:
    struct Limits
    {
        // Requests under way at once: additions, and listings with removals.
        int additions = 4;
        int others = 4;
        // How long the passphrase may take to reach the end of its pipe.
        std::chrono::milliseconds passphrase{2000};
        // How long a request waits for the main thread before it is answered Busy: shorter than
        // the command line's first wait, so that it hears Busy rather than asking.
        std::chrono::milliseconds mainThread{600};
        // How long a request's work may wait for the keyring before WaitingFor says so: the
        // keyring answers at once unless it asks the user to unlock it.
        std::chrono::milliseconds keyringAnswer{500};
    };

    // `defaults`: the preferences that hold each key's limits (read and written through a
    // settings object of each job's own, on its thread).
    KeyRequests(keys::KeySession &session, platform::UserDefaults &defaults,
                QObject *parent = nullptr);
    KeyRequests(keys::KeySession &session, platform::UserDefaults &defaults, Limits limits,
                QObject *parent = nullptr);
    ~KeyRequests() override;

    session::KeyRequestHandlers handlers();

    void addKey(const QString &caller, const QString &path, posix::UniqueFd passphrase,
                session::AddKeyReply reply);
    void forgetKey(const QString &caller, const QString &path, session::ForgetKeyReply reply);
    void listKeys(const QString &caller, session::ListKeysReply reply);
    // Stores the key's limits and, while the agent runs and the keyring holds the key, loads it
    // again with them.
    void setKeyLimits(const QString &caller, const QString &path, const agent::KeyLimits &limits,
                      session::SetKeyLimitsReply reply);
    session::WaitReason waitingFor(const QString &caller);

private:
    struct Job;
    enum class Kind { Addition, Other };
    // The job of a new request, or none when as many are under way as are taken.
    std::shared_ptr<Job> admit(const QString &caller, Kind kind);
    void finish(const std::shared_ptr<Job> &job);
    // Keeps the job's step as its enrollment tells it.
    keys::KeyEnrollment::StepObserver stepObserver(const std::shared_ptr<Job> &job);
    // Waits a moment for the main thread; what it is busy with when the request cannot go on.
    std::optional<session::WaitReason> waitForMainThread(const std::shared_ptr<Job> &job);

    keys::KeySession &m_session;
    // The preferences file: UserDefaults is not shared between threads.
    const QString m_defaultsFile;
    const Limits m_limits;
    QMutex m_lock;
    QList<std::shared_ptr<Job>> m_jobs; // under m_lock
};

} // namespace keyhaven::app
