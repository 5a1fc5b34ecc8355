#pragma once

class QColor;
class QLabel;
class QPalette;

namespace keyhaven::platform {

// Shows `label` as an error, or as plain information again: in the desktop's colour for errors
// (a red that reads on the window's background), and, for assistive technology, as an alert that
// a screen reader announces at once: its role is an alert message while it shows an error, and
// each error is announced as the label appearing. The text itself is the caller's.
void showAsError(QLabel *label, bool error);

// A red that reads as text on the palette's window background.
QColor readableErrorColor(const QPalette &palette);

} // namespace keyhaven::platform
