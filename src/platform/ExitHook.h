#pragma once

namespace keyhaven::platform {

// When the display goes away (often before the session manager's SIGTERM at a log-out), Qt ends
// the process without returning from the event loop: the X11 plugin with exit(1), the Wayland
// plugin with _exit(1) right after its warning "The Wayland connection broke...". After this call
// both first terminate the application (Application::terminate), as a termination signal does:
// will-terminate stops the agent and deletes the environment file. Call it once the application
// object and what will-terminate needs exist.
void terminateApplicationAtExit();

} // namespace keyhaven::platform
