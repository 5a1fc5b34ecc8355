#pragma once

#include "agent/KeyLimits.h"

#include <QString>

#include <functional>
#include <optional>

namespace keyhaven::keys {

class Passphrase;

// What an addition or a removal came to.
struct EnrollmentResult
{
    bool ok = false;
    QString message; // why not, in words for the user; empty when ok
    bool badPassphrase = false;
};

// Adds a key's passphrase to the keyring, once the key has taken it, and forgets a key again.
// Each call blocks while ssh-add, the agent and the keyring answer; it may run on any thread.
class KeyEnrollment
{
public:
    // `agentSocket`: the running agent, which gets the key at once; none when no agent runs.
    explicit KeyEnrollment(std::optional<QString> agentSocket);

    // What an addition or a removal is doing: the keyring may wait for the user to unlock it.
    enum class Step { Checking, Keyring };
    using StepObserver = std::function<void(Step)>;
    // Told of each step as it begins, on the calling thread.
    void setStepObserver(StepObserver observer) { m_stepObserver = std::move(observer); }

    // Checks the passphrase by loading the key through ssh-add as key loading does, into the
    // running agent or, with none, into a short-lived private one; then stores it in the keyring
    // under the key's path. An empty passphrase is the one of a key that has none. A passphrase
    // that the key refuses is not stored ("Bad passphrase"). The running agent gets the key with
    // its limits.
    EnrollmentResult add(const QString &path, const Passphrase &passphrase,
                         const agent::KeyLimits &limits = {}) const;

    // Loads the key into the running agent again, with the keyring's passphrase and `limits`, so
    // that new limits take effect at once. Fails when no agent runs; none when the keyring holds
    // no passphrase of the key (nothing to load).
    std::optional<EnrollmentResult> reload(const QString &path,
                                           const agent::KeyLimits &limits) const;

    // Deletes the keyring's items of the key, and removes the key from the running agent.
    EnrollmentResult forget(const QString &path) const;

    // The message for a passphrase that the key refused.
    static QString badPassphraseMessage();

    // Writes the outcome of an addition or a removal that the user asked the running Keyhaven
    // for to its log: one line, a warning when it failed.
    static void logResult(const QString &action, const QString &path,
                          const EnrollmentResult &result);

private:
    void beginStep(Step step) const;

    std::optional<QString> m_agentSocket;
    StepObserver m_stepObserver;
};

} // namespace keyhaven::keys
