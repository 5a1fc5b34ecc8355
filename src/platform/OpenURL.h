#pragma once

class QUrl;

namespace keyhaven::platform {

// Hands the URL to the user's default handler for it (the browser for a web address).
// False when the URL is not a valid absolute one, or no handler took it.
bool openURL(const QUrl &url);

} // namespace keyhaven::platform
