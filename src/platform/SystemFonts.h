#pragma once

class QFont;

namespace keyhaven::platform {

// The font the desktop uses for small print.
QFont smallSystemFont();

} // namespace keyhaven::platform
