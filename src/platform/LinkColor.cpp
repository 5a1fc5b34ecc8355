/*
 * Picks a link colour that reaches ReadableContrast on the palette's active window colour, with
 * contrast measured from WCAG relative luminance. readableLinkColor keeps the palette's link
 * colour when it already passes; otherwise it steps that colour's HSL lightness away from the
 * background.
 */
#include "LinkColor.h"

#include <QColor>
#include <QPalette>

#include <algorithm>
#include <cmath>

namespace keyhaven::platform {
namespace {

// Relative luminance of an sRGB colour.
double luminance(const QColor &color)
{
    // Linearises an sRGB channel: values up to 0.04045 scale linearly, and larger ones follow the
    // 2.4 power curve.
    const auto linear = [](double channel) {
        return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
    };
    const QColor rgb = color.toRgb();
    return 0.2126 * linear(rgb.redF()) + 0.7152 * linear(rgb.greenF()) +
           0.0722 * linear(rgb.blueF());
}

} // namespace

double contrastRatio(const QColor &a, const QColor &b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    // Adding 0.05 to both keeps the ratio finite for black: white (1) against black (0) gives 1.05
    // / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor readableLinkColor(const QPalette &palette)
{
    const QColor background = palette.color(QPalette::Active, QPalette::Window);
    const QColor link = palette.color(QPalette::Active, QPalette::Link);
    if (contrastRatio(link, background) >= ReadableContrast)
        return link;
    // Towards white on a dark background, towards black on a light one, in small steps of
    // lightness, keeping the hue and saturation.
    const bool darkBackground =
        contrastRatio(background, Qt::white) > contrastRatio(background, Qt::black);
    const QColor hsl = link.toHsl();
    float hue = 0, saturation = 0, lightness = 0, alpha = 0;
    hsl.getHslF(&hue, &saturation, &lightness, &alpha);
    constexpr float Step = 0.01F;
    // Ends at the first passing step or once lightness reaches 0 or 1, so after about 100 steps at
    // most; that last candidate is returned even if it still fails. fromHslF gets no alpha, so the
    // result is opaque.
    while (true) {
        lightness = std::clamp(lightness + (darkBackground ? Step : -Step), 0.0F, 1.0F);
        QColor candidate = QColor::fromHslF(hue, saturation, lightness);
        if (contrastRatio(candidate, background) >= ReadableContrast || lightness <= 0.0F ||
            lightness >= 1.0F)
            return candidate.toRgb();
    }
}

} // namespace keyhaven::platform
