#pragma once

// Helpers of the keychain tests: items stored the way a user stores them (secret-tool), the log
// lines of the process, and error delegates.

#include "support/Keyring.h"
#include "support/LogCapture.h"
#include "support/MessageRecorder.h"

namespace keyhaven::test {

// Keeps every keychain message it receives.
using KeychainMessages = MessageRecorder;

} // namespace keyhaven::test
