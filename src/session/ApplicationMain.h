#pragma once

#include "SessionBus.h"

#include <functional>

namespace keyhaven::session {

// Handlers for the session-bus scripting commands, by method name.
struct ScriptingDefinition
{
    std::function<void()> configure;
    // AddKey, ForgetKey, ListKeys.
    KeyRequestHandlers keys;
    // Also run `configure` once the application has launched (after the observers that main
    // registered before have had did-finish-launching).
    bool configureAtLaunch = false;
};

// The main routine: creates the Qt application (without windows when no display can be opened),
// makes sure this is the only instance in the session (otherwise forwards the configure request
// to the running one, without waiting for its answer, and returns 0), turns SIGTERM, SIGINT and
// SIGHUP (and the loss of the session bus) into terminate(), posts did-finish-launching and runs
// the event loop until the application terminates. Then it ends the process itself, with the
// loop's status, without Qt's teardown. It returns only when another instance runs.
int applicationMain(int argc, char **argv, const ScriptingDefinition &scripting);

} // namespace keyhaven::session
