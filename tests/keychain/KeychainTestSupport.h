#pragma once

// Helpers of the keychain tests: items stored the way a user stores them (secret-tool), the log
// lines of the process, and error delegates.

#include "keychain/KeychainHandler.h"
#include "support/Keyring.h"
#include "support/LogCapture.h"
#include "support/MessageRecorder.h"

namespace keyhaven::test {

// Keeps every keychain message it receives, in order.
class KeychainMessages : public RecordingDelegate, public keychain::KeychainErrorReceiver
{
public:
    void dispatchKeychainError(const QString &message) override { messages.append(message); }
};

} // namespace keyhaven::test
