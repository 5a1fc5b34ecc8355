#pragma once

#include <QMap>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>

#include <memory>
#include <optional>

class QDBusMessage;
class QDBusPendingCall;
class QDBusPendingCallWatcher;

namespace keyhaven::session {

// Makes a running agent the one that programs started later in the session get: its
// SSH_AUTH_SOCK and SSH_AGENT_PID go into the environment that the session bus gives the programs
// it starts, and into the systemd user manager's when one is on the bus.
//
// Withdrawing puts back what this process inherited (the session's agent before ours) when that
// agent still answers, and otherwise clears the variables: the manager forgets them, the bus
// (which cannot forget a variable) gets an empty value. The manager's environment is read first,
// and a variable that no longer holds our value is left alone; the bus has no such read, so it
// follows the manager's answer, or is always put back when there is no manager.
//
// Every call is sent without waiting, except the last round trip before the process exits.
class SessionEnvironment : public QObject
{
    Q_OBJECT

public:
    // `inherited` is the environment this process started with.
    explicit SessionEnvironment(
        QProcessEnvironment inherited = QProcessEnvironment::systemEnvironment());
    ~SessionEnvironment() override;
    SessionEnvironment(const SessionEnvironment &) = delete;
    SessionEnvironment &operator=(const SessionEnvironment &) = delete;

    // Hands the agent to programs started from now on; replaces an agent published before.
    void publish(const QString &authSocket, qint32 agentPid);
    // Starts putting back what the session had before; nothing when nothing is published.
    void withdraw();
    // The process is about to exit: completes a withdrawal under way and waits until the bus
    // daemon has had every call sent so far. Waits about a second at most; dispatches no event.
    void deliverBeforeExit();

Q_SIGNALS:
    // Our agent is about to be handed to the session: its variables, and those that this process
    // inherited (SSH_AUTH_SOCK and SSH_AGENT_PID, each where set). Whoever cleans up should this
    // process end without a quit gives the session back what a quit would.
    void published(const QMap<QString, QString> &ours, const QMap<QString, QString> &inherited);
    // The systemd user manager has taken the values published last.
    void managerTookPublished();
    // Nothing of ours is left to give back: the withdrawal has been sent, or cannot be.
    void withdrawn();

private:
    using Assignments = QMap<QString, QString>;

    void announce(const QString &authSocket);
    void finishWithdrawal(const QDBusMessage &managerEnvironment);
    Assignments inheritedAgent() const;
    void dropManagerRead();
    QDBusPendingCall send(const QDBusMessage &message, const QString &failure);

    const QProcessEnvironment m_inherited;
    std::optional<Assignments> m_published;   // ours, as the session holds them
    std::optional<Assignments> m_withdrawing; // ours, while the manager's environment is read
    std::unique_ptr<QDBusPendingCall> m_managerPublish;
    QDBusPendingCallWatcher *m_managerRead = nullptr;
    bool m_unconfirmed = false; // calls sent since the bus daemon last answered
    bool m_announced = false;
    int m_publishGeneration = 0;
};

} // namespace keyhaven::session
