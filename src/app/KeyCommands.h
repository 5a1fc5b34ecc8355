#pragma once

#include "CommandLine.h"

namespace keyhaven::app {

// Runs --add-key, --forget-key or --list-keys: through the running Keyhaven when there is one
// (its agent gets or loses the key at once), else on the keyring alone. Prints what it did on
// standard output, and why it could not on standard error. Gives the exit status.
// `inputClosed`: the process was started without a standard input (it reads as empty now).
int runKeyCommand(int argc, char **argv, const CommandLine &line, bool inputClosed);

} // namespace keyhaven::app
