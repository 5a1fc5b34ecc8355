#pragma once

// A locked keyring whose unlock prompt stays up: the session's real keyring, locked, and a
// stand-in for the prompter that would show the prompt.

#include <functional>
#include <memory>

namespace keyhaven::test {

// Locks the session keyring's default collection (org.freedesktop.Secret.Service.Lock). Its
// items stay listed; reading them needs an unlock, which asks the prompter. The fixture's
// password is not known here: the collection stays locked for the rest of the session.
bool lockDefaultCollection();

// Stands in for the prompter that gnome-keyring-daemon asks to show a password prompt (the name
// org.gnome.keyring.SystemPrompter on the session bus, which the fixture's bus cannot start). It
// never answers a prompt, as a prompt left on the screen would, unless told to refuse.
//
// It runs on a thread of its own, so that it notices a prompt while the test's main thread is
// held by a synchronous search.
class HangingPrompter
{
public:
    HangingPrompter();
    // Refuses every prompt still waiting, then leaves the bus.
    ~HangingPrompter();
    HangingPrompter(const HangingPrompter &) = delete;
    HangingPrompter &operator=(const HangingPrompter &) = delete;

    // True when it holds the prompter's name on the bus.
    bool isRegistered() const;
    // How many prompts have begun so far.
    int promptsBegun() const;

    // Called on the prompter's thread when a prompt begins (for example to raise a signal).
    void setOnPrompt(std::function<void()> onPrompt);
    // From now on, refuses each prompt at once, as a user who dismisses it.
    void setRefusing(bool refusing);
    // A prompt that has waited this long is refused: a test of code that should have stopped
    // waiting fails then instead of hanging. 0: never.
    void setRefuseAfter(int milliseconds);

private:
    class Worker;
    std::unique_ptr<Worker> m_worker;
};

} // namespace keyhaven::test
