#pragma once

namespace keyhaven::platform {

// Qt's X11 and Wayland plugins end the process with exit(1) when the display goes away (often
// before the session manager's SIGTERM at a log-out), without returning from the event loop.
// After this call, such an exit first terminates the application (Application::terminate), as a
// termination signal does: will-terminate stops the agent and deletes the environment file.
// Call it once the application object and what will-terminate needs exist.
void terminateApplicationAtExit();

} // namespace keyhaven::platform
