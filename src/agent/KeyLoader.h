#pragma once

#include "SSHAgent.h"

#include <QList>
#include <QProcessEnvironment>
#include <QString>

#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

namespace keyhaven::agent {

// How ssh-add runs for a list of keys.
struct KeyLoadSettings
{
    QString program = AddProgram;
    // The children's whole environment; its SSH_AUTH_SOCK names the agent that gets the keys.
    QProcessEnvironment environment;
    // How long each ssh-add may take, counted from when its key's turn has come (every key
    // before it is done), so that a key is not stopped for the time it waited for others.
    std::chrono::milliseconds limit = AddTimeLimit;
    // At most this many ssh-add run at once.
    int concurrency = 1;
    // Once true (set on another thread: a lock of the session), the load ends as at a
    // termination signal. Not owned; none: only a signal ends it early.
    const std::atomic_bool *interruption = nullptr;
};

// Runs ssh-add once for each key, as SSHAgent::runAddProgram describes it, up to
// `settings.concurrency` at once, started in the order of the list. However they finish, the keys
// reach the agent in that order: with more than one running at once, the children talk to an
// OrderingProxy of this load, which passes each key on when every key before it is done. A key
// that fails holds up no other.
//
// Dispatches no event, and ends early, killing the children that still run, when a termination
// signal arrives or the interruption turns true. May run on any thread. The outcome of each key,
// in the order of the list; none for a key that was not tried, or whose turn would have come only
// after a key that was cut short.
std::vector<std::optional<AddOutcome>> loadKeys(const QList<KeyToAdd> &keys,
                                                const KeyLoadSettings &settings);

// How many ssh-add a load runs at once: one for each core that this process may run on.
int keyLoadConcurrency();

} // namespace keyhaven::agent
