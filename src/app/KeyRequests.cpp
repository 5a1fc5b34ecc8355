/*
 * Serves the key requests that other processes send to the running Keyhaven. handlers() maps each
 * request to a method. Each method admits a Job under m_lock, limited per kind, and answers
 * TooManyRequests over the limit. The work then runs on keys::backgroundPool(): wait until the
 * KeySession is idle, work through KeyEnrollment or KeyInventory with a UserDefaults opened on the
 * stored file name, and queue session updates back to the session's thread. The job is finished
 * before the reply. waitingFor reads the same jobs under the same lock to tell a caller what its
 * request waits for. It marks jobs whose callers heard they were busy, and those jobs then do
 * nothing.
 */
#include "KeyRequests.h"

#include "keys/Background.h"
#include "keys/KeyEnrollment.h"
#include "keys/KeyInventory.h"
#include "keys/KeyLimitsStore.h"
#include "keys/KeySession.h"
#include "keys/Passphrase.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMutexLocker>
#include <QScopeGuard>
#include <QThreadPool>

#include <algorithm>
#include <string.h> // explicit_bzero

#include <cerrno>
#include <memory>
#include <poll.h>
#include <unistd.h>

namespace keyhaven::app {

using session::RequestOutcome;
using session::WaitReason;

namespace {

// As the command line reads it.
constexpr qsizetype PassphraseLimit = 4096;

// The passphrase from the read end of a pipe, read to its end; none with why not.
struct PipeSecret
{
    // Set when the read succeeded; otherwise problem says why not.
    std::optional<keys::Passphrase> passphrase;
    QString problem;
};

// A negative descriptor means the request carried none. Each poll waits only for what is left of
// the shared deadline, never less than zero: with 300 ms left, a poll waits at most 300 ms.
PipeSecret readPassphrase(int fd, const QDeadlineTimer &deadline)
{
    if (fd < 0)
        return {std::nullopt,
                QCoreApplication::translate("KeyRequests", "No passphrase came with the request.")};
    QByteArray bytes;
    // Room for all of it from the start: a growing array would leave copies behind.
    bytes.reserve(PassphraseLimit + 1);
    // The collected bytes are wiped on every return, whether refused or done.
    auto wipeBytes = qScopeGuard([&bytes] { keys::wipe(bytes); });
    char chunk[256];
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        const int polled =
            ::poll(&ready, 1, static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0)));
        // A poll cut short by a signal is retried. Zero means the deadline passed while the writer
        // still held its end open.
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            return {std::nullopt,
                    QCoreApplication::translate("KeyRequests",
                                                "The passphrase did not arrive in time: its pipe "
                                                "was not closed.")};
        // Reads at most 256 bytes at a time into the stack buffer.
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return {std::nullopt, QCoreApplication::translate("KeyRequests",
                                                              "The passphrase could not be read.")};
        // End of file ends the passphrase: the sender closes its end after writing.
        if (got == 0)
            break;
        // The limit is checked before appending, so the array never grows past its reserve. For
        // example, 4000 bytes held plus 256 arriving makes 4256, which is over 4096 and refused.
        if (bytes.size() + got > PassphraseLimit) {
            // The stack buffer is wiped on every pass, as well as on this refusal.
            explicit_bzero(chunk, sizeof chunk);
            return {std::nullopt, QCoreApplication::translate(
                                      "KeyRequests", "The passphrase is longer than %1 bytes.")
                                      .arg(PassphraseLimit)};
        }
        bytes.append(chunk, got);
        explicit_bzero(chunk, sizeof chunk);
    }
    // Only text that is valid UTF-8 becomes a passphrase.
    std::optional<keys::Passphrase> passphrase = keys::Passphrase::fromUtf8(bytes);
    if (!passphrase)
        return {std::nullopt,
                QCoreApplication::translate("KeyRequests", "The passphrase is not UTF-8 text.")};
    return {std::move(passphrase), QString()};
}

// Idle means no reason to wait. The final return covers values outside the enum.
WaitReason reasonFor(keys::KeySession::Activity activity)
{
    using Activity = keys::KeySession::Activity;
    switch (activity) {
    case Activity::Idle:
        return WaitReason::None;
    case Activity::StartingAgent:
        return WaitReason::StartingAgent;
    case Activity::ReadingKeyring:
        return WaitReason::ReadingKeyring;
    case Activity::LoadingKeys:
        return WaitReason::LoadingKeys;
    case Activity::ShowingAlert:
        return WaitReason::ShowingAlert;
    }
    return WaitReason::None;
}

session::KeyEntry entryOf(const keys::KeyFacts &facts)
{
    using session::AgentKeyState;
    session::KeyEntry entry;
    entry.path = facts.path;
    entry.type = facts.type;
    entry.bits = facts.bits;
    entry.comment = facts.comment;
    entry.fingerprint = facts.fingerprint;
    entry.passphraseStored = facts.passphraseStored;
    // Not answering wins first. An unset inAgent gives Unknown, and only after that does inAgent
    // choose between Loaded and NotLoaded: the reverse of factsOf on the command line's side.
    entry.agent = facts.agentNotAnswering ? AgentKeyState::NotAnswering
                  : !facts.inAgent        ? AgentKeyState::Unknown
                  : *facts.inAgent        ? AgentKeyState::Loaded
                                          : AgentKeyState::NotLoaded;
    entry.lastError = facts.lastError;
    entry.confirm = facts.limits.confirm;
    // No lifetime goes on the wire as 0.
    entry.lifetimeSeconds = facts.limits.lifetimeSeconds.value_or(0);
    entry.destinations = facts.limits.destinations;
    entry.certificate = facts.certificate.value_or(QString());
    return entry;
}

} // namespace

// One request under way.
struct KeyRequests::Job
{
    // Which stage a job is in, as waitingFor reports it to the caller.
    enum class Step {
        WaitingForMainThread,
        Working,      // ssh-add, ssh-keygen, or a passphrase on its way
        UsingKeyring, // the keyring, which may ask the user to unlock it
    };
    // The caller as the session names it; waitingFor matches jobs on it.
    QString caller;
    // Counted against the limit for its kind in admit.
    Kind kind = Kind::Other;
    // Under the requests' lock:
    Step step = Step::Working;
    // Restarted at each change of step, so the keyring's time is measured from the moment it is
    // entered.
    QElapsedTimer stepSince;
    bool toldBusy = false; // the caller heard that it waits for the main thread
};

KeyRequests::KeyRequests(keys::KeySession &session, platform::UserDefaults &defaults,
                         QObject *parent)
    : KeyRequests(session, defaults, Limits(), parent)
{}

// Only the defaults' file name is kept; each worker opens its own UserDefaults on it rather than
// using the object passed here.
KeyRequests::KeyRequests(keys::KeySession &session, platform::UserDefaults &defaults, Limits limits,
                         QObject *parent)
    : QObject(parent), m_session(session), m_defaultsFile(defaults.fileName()), m_limits(limits)
{}

KeyRequests::~KeyRequests() = default;

// Each handler captures `this`, so this object must outlive the handlers. setKeyLimits turns a
// lifetime of 0 or less into no lifetime.
session::KeyRequestHandlers KeyRequests::handlers()
{
    return {
        .addKey =
            [this](const QString &caller, const QString &path, posix::UniqueFd passphrase,
                   session::AddKeyReply reply) {
                addKey(caller, path, std::move(passphrase), std::move(reply));
            },
        .forgetKey =
            [this](const QString &caller, const QString &path, session::ForgetKeyReply reply) {
                forgetKey(caller, path, std::move(reply));
            },
        .listKeys = [this](const QString &caller,
                           session::ListKeysReply reply) { listKeys(caller, std::move(reply)); },
        .waitingFor = [this](const QString &caller) { return waitingFor(caller); },
        .setKeyLimits =
            [this](const QString &caller, const QString &path, bool confirm, qint64 lifetime,
                   const QStringList &destinations, session::SetKeyLimitsReply reply) {
                agent::KeyLimits limits;
                limits.confirm = confirm;
                if (lifetime > 0)
                    limits.lifetimeSeconds = lifetime;
                limits.destinations = destinations;
                setKeyLimits(caller, path, limits, std::move(reply));
            },
    };
}

std::shared_ptr<KeyRequests::Job> KeyRequests::admit(const QString &caller, Kind kind)
{
    const QMutexLocker locked(&m_lock);
    // Jobs are counted under the lock, additions apart from the rest. With a limit of 2 additions,
    // a third addition is refused as busy while two are under way.
    const auto underWay = std::count_if(m_jobs.cbegin(), m_jobs.cend(),
                                        [kind](const auto &job) { return job->kind == kind; });
    if (underWay >= (kind == Kind::Addition ? m_limits.additions : m_limits.others))
        return nullptr;
    auto job = std::make_shared<Job>();
    job->caller = caller;
    job->kind = kind;
    // A new job starts by waiting for the main thread, so waitingFor can report what holds it.
    job->step = Job::Step::WaitingForMainThread;
    job->stepSince.start();
    m_jobs.append(job);
    return job;
}

void KeyRequests::finish(const std::shared_ptr<Job> &job)
{
    const QMutexLocker locked(&m_lock);
    // Removed by pointer identity; only this job goes.
    m_jobs.removeOne(job);
}

keys::KeyEnrollment::StepObserver KeyRequests::stepObserver(const std::shared_ptr<Job> &job)
{
    // The observer keeps the job alive through its shared pointer. The keyring step gives
    // UsingKeyring, any other step gives Working, and the timer restarts on each change.
    return [this, job](keys::KeyEnrollment::Step step) {
        const QMutexLocker locked(&m_lock);
        job->step = step == keys::KeyEnrollment::Step::Keyring ? Job::Step::UsingKeyring
                                                               : Job::Step::Working;
        job->stepSince.start();
    };
}

std::optional<WaitReason> KeyRequests::waitForMainThread(const std::shared_ptr<Job> &job)
{
    // Blocks this worker for up to the mainThread limit until the session is idle; the lock is
    // taken only afterwards.
    const keys::KeySession::Activity activity = m_session.waitUntilIdle(m_limits.mainThread);
    const QMutexLocker locked(&m_lock);
    // Told that it waits: the caller has gone with that answer, and nothing is done for it.
    if (activity != keys::KeySession::Activity::Idle || job->toldBusy) {
        const WaitReason reason = reasonFor(activity);
        return reason != WaitReason::None ? reason : WaitReason::StartingAgent;
    }
    job->step = Job::Step::Working;
    job->stepSince.start();
    return std::nullopt;
}

WaitReason KeyRequests::waitingFor(const QString &caller)
{
    // The session's activity is read before the lock is taken.
    const WaitReason mainThread = reasonFor(m_session.activity());
    const QMutexLocker locked(&m_lock);
    bool anyOfCaller = false;
    for (const std::shared_ptr<Job> &job : std::as_const(m_jobs)) {
        if (job->caller != caller)
            continue;
        anyOfCaller = true;
        switch (job->step) {
        case Job::Step::WaitingForMainThread:
            // Setting toldBusy here makes the job give up in waitForMainThread, because the caller
            // has left with this answer.
            if (mainThread != WaitReason::None) {
                job->toldBusy = true;
                return mainThread;
            }
            break;
        case Job::Step::UsingKeyring:
            // A keyring step reports KeyringUnlock only once it has lasted the keyringAnswer
            // limit; a shorter one reports nothing.
            if (job->stepSince.elapsed() >= m_limits.keyringAnswer.count())
                return WaitReason::KeyringUnlock;
            break;
        case Job::Step::Working:
            break;
        }
    }
    // A caller without a request hears what holds the main thread.
    return anyOfCaller ? WaitReason::None : mainThread;
}

void KeyRequests::addKey(const QString &caller, const QString &path, posix::UniqueFd passphrase,
                         session::AddKeyReply reply)
{
    // The passphrase's pipe is given its time from the request's arrival.
    const QDeadlineTimer passphraseDeadline(m_limits.passphrase);
    // Over the additions limit, the caller hears TooManyRequests and no thread is used.
    const std::shared_ptr<Job> job = admit(caller, Kind::Addition);
    if (!job) {
        reply(RequestOutcome::busy(WaitReason::TooManyRequests), false);
        return;
    }
    // The pool takes its task as a copyable function, so the descriptor is shared through a
    // pointer.
    auto fd = std::make_shared<posix::UniqueFd>(std::move(passphrase));
    keys::backgroundPool().start([this, job, path, fd, passphraseDeadline, reply] {
        bool agentHoldsKey = false;
        const RequestOutcome outcome = [&] {
            PipeSecret secret = readPassphrase(fd->get(), passphraseDeadline);
            // The pipe is drained within its deadline and closed before any wait for the main
            // thread.
            fd->reset();
            if (!secret.passphrase) {
                // A passphrase that could not be read is logged as a failed addition with its
                // reason.
                keys::KeyEnrollment::logResult(QStringLiteral("added"), path,
                                               {false, secret.problem, false});
                return RequestOutcome::refused(secret.problem);
            }
            if (const std::optional<WaitReason> busy = waitForMainThread(job))
                return RequestOutcome::busy(*busy);
            // With no agent socket, the enrollment checks the key with an agent of its own.
            const std::optional<QString> socket = m_session.snapshot().agentSocket;
            platform::UserDefaults defaults(m_defaultsFile);
            keys::KeyEnrollment enrollment(socket);
            enrollment.setStepObserver(stepObserver(job));
            const keys::EnrollmentResult result = enrollment.add(
                path, *secret.passphrase, keys::KeyLimitsStore(defaults).limits(path));
            // The passphrase is dropped as soon as the enrollment has used it.
            secret.passphrase.reset();
            keys::KeyEnrollment::logResult(QStringLiteral("added"), path, result);
            if (!result.ok)
                return RequestOutcome::refused(result.message);
            // The session's state is changed on its own thread, by a queued call: the load error
            // is cleared and the change noted.
            QMetaObject::invokeMethod(
                &m_session,
                [session = &m_session, path] {
                    session->setLoadError(path, std::nullopt);
                    session->noteKeysChanged();
                },
                Qt::QueuedConnection);
            // Checked with the running agent, which holds it now; else with one of its own.
            agentHoldsKey = socket.has_value();
            return RequestOutcome::done();
        }();
        // Done before the answer: the caller's next request is taken at once.
        finish(job);
        // agentHoldsKey stays false on every refusal or busy answer.
        reply(outcome, agentHoldsKey);
    });
}

void KeyRequests::forgetKey(const QString &caller, const QString &path,
                            session::ForgetKeyReply reply)
{
    const std::shared_ptr<Job> job = admit(caller, Kind::Other);
    if (!job) {
        reply(RequestOutcome::busy(WaitReason::TooManyRequests));
        return;
    }
    keys::backgroundPool().start([this, job, path, reply] {
        const RequestOutcome outcome = [&] {
            if (const std::optional<WaitReason> busy = waitForMainThread(job))
                return RequestOutcome::busy(*busy);
            // Uses the running agent's socket when there is one.
            keys::KeyEnrollment enrollment(m_session.snapshot().agentSocket);
            enrollment.setStepObserver(stepObserver(job));
            const keys::EnrollmentResult result = enrollment.forget(path);
            keys::KeyEnrollment::logResult(QStringLiteral("forgotten"), path, result);
            // Keys are noted as changed whatever the outcome of forgetting.
            QMetaObject::invokeMethod(
                &m_session, [session = &m_session] { session->noteKeysChanged(); },
                Qt::QueuedConnection);
            // The enrollment's message is passed on when forgetting fails.
            return result.ok ? RequestOutcome::done() : RequestOutcome::refused(result.message);
        }();
        finish(job);
        reply(outcome);
    });
}

void KeyRequests::listKeys(const QString &caller, session::ListKeysReply reply)
{
    const std::shared_ptr<Job> job = admit(caller, Kind::Other);
    if (!job) {
        reply(RequestOutcome::busy(WaitReason::TooManyRequests), {});
        return;
    }
    keys::backgroundPool().start([this, job, reply] {
        session::KeyEntryList entries;
        const RequestOutcome outcome = [&] {
            if (const std::optional<WaitReason> busy = waitForMainThread(job))
                return RequestOutcome::busy(*busy);
            const keys::KeySession::Snapshot known = m_session.snapshot();
            // The agent socket and load errors come from one snapshot, so the list and the agent's
            // state match.
            keys::KeyInventory inventory(keys::KeyInventory::userSshFolder(), known.agentSocket,
                                         known.loadErrors);
            platform::UserDefaults defaults(m_defaultsFile);
            inventory.setKeyLimits(keys::KeyLimitsStore(defaults).all());
            // Keys are flagged as not answering when the session's agent does not answer.
            inventory.setAgentNotAnswering(m_session.agentState() ==
                                           keys::KeySession::AgentState::NotAnswering);
            const keys::KeyInventory::Result result = inventory.collect();
            // A list without the keyring's keys would mislead: none.
            if (result.keyringError)
                return RequestOutcome::failed(*result.keyringError);
            entries.reserve(result.keys.size());
            for (const keys::KeyFacts &facts : result.keys)
                entries.append(entryOf(facts));
            return RequestOutcome::done();
        }();
        finish(job);
        reply(outcome, entries);
    });
}

void KeyRequests::setKeyLimits(const QString &caller, const QString &path,
                               const agent::KeyLimits &limits, session::SetKeyLimitsReply reply)
{
    // Bad destinations and lifetimes are refused at once, before a job is admitted or a thread
    // used.
    for (const QString &destination : limits.destinations) {
        if (!agent::isValidDestination(destination)) {
            reply(
                RequestOutcome::refused(QCoreApplication::translate(
                                            "KeyRequests", "The destination \"%1\" cannot be used.")
                                            .arg(destination)),
                false);
            return;
        }
    }
    // Accepted lifetimes range from 1 second up to LongestKeyLifetime.
    if (limits.lifetimeSeconds &&
        (*limits.lifetimeSeconds <= 0 || *limits.lifetimeSeconds > agent::LongestKeyLifetime)) {
        reply(RequestOutcome::refused(
                  QCoreApplication::translate("KeyRequests", "The lifetime is out of range.")),
              false);
        return;
    }
    const std::shared_ptr<Job> job = admit(caller, Kind::Other);
    if (!job) {
        reply(RequestOutcome::busy(WaitReason::TooManyRequests), false);
        return;
    }
    keys::backgroundPool().start([this, job, path, limits, reply] {
        bool loadedAgain = false;
        const RequestOutcome outcome = [&] {
            if (const std::optional<WaitReason> busy = waitForMainThread(job))
                return RequestOutcome::busy(*busy);
            platform::UserDefaults defaults(m_defaultsFile);
            // The limits are stored before the key is loaded again, so any later load uses them
            // too.
            keys::KeyLimitsStore(defaults).setLimits(path, limits);
            platform::logLine(
                QStringLiteral("Limits of %1: %2")
                    .arg(platform::escapedForLog(path), keys::KeyLimitsStore::describe(limits)));
            const std::optional<QString> socket = m_session.snapshot().agentSocket;
            std::optional<keys::EnrollmentResult> result;
            // The key is loaded again only when an agent runs; otherwise result stays empty and
            // loadedAgain false.
            if (socket) {
                keys::KeyEnrollment enrollment(socket);
                enrollment.setStepObserver(stepObserver(job));
                result = enrollment.reload(path, limits);
            }
            // Without an agent, or a passphrase in the keyring, there is nothing to load.
            if (result)
                keys::KeyEnrollment::logResult(QStringLiteral("loaded with its new limits"), path,
                                               *result);
            // The load error is touched only when a reload was tried: success clears it, and
            // failure records the message.
            QMetaObject::invokeMethod(
                &m_session,
                [session = &m_session, path, result] {
                    if (result)
                        session->setLoadError(path, result->ok ? std::nullopt
                                                               : std::optional(result->message));
                    session->noteKeysChanged();
                },
                Qt::QueuedConnection);
            // A failed reload is refused, yet the new limits stay stored.
            if (result && !result->ok)
                return RequestOutcome::refused(result->message);
            loadedAgain = result.has_value();
            return RequestOutcome::done();
        }();
        finish(job);
        // loadedAgain tells the caller whether the agent now holds the key with its new limits.
        reply(outcome, loadedAgain);
    });
}

} // namespace keyhaven::app
