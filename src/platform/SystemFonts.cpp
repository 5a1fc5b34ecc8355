#include "SystemFonts.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>

namespace keyhaven::platform {

QFont smallSystemFont()
{
    const QFont general = QApplication::font();
    QFont small = QFontDatabase::systemFont(QFontDatabase::SmallestReadableFont);
    // Desktops without a small-print setting report the general font, or a tiny one.
    if (general.pointSizeF() > 0 &&
        (small.pointSizeF() <= 0 || small.pointSizeF() >= general.pointSizeF() ||
         small.pointSizeF() < general.pointSizeF() * 0.7)) {
        small = general;
        small.setPointSizeF(general.pointSizeF() * 0.85);
    }
    return small;
}

} // namespace keyhaven::platform
