#pragma once

class QColor;
class QPalette;

namespace keyhaven::platform {

// The smallest contrast (as the WCAG ratio) at which text reads on its background.
inline constexpr double ReadableContrast = 4.5;

// The contrast ratio of two colours, from 1 (the same) to 21 (black on white).
double contrastRatio(const QColor &a, const QColor &b);

// The colour of a web link drawn on the window's background: the palette's own link colour when
// it reads there, else the same hue made lighter (on a dark background) or darker (on a light
// one) until it does.
QColor readableLinkColor(const QPalette &palette);

} // namespace keyhaven::platform
