#pragma once

// The pen's colours: five named sRGB colours in a fixed order. A line's colour is its index here;
// the names are the swatches' tool tips.

#include <QColor>
#include <QString>

#include <array>

namespace tamsel {

struct PenColor {
    const char* name;
    QRgb rgb; // 0xRRGGBB

    QString title() const { return QString::fromLatin1(name); }
    QColor color() const { return QColor::fromRgb(rgb); }
};

inline constexpr std::array<PenColor, 5> penColors = {{
    {"Red", 0xEF4444},
    {"Yellow", 0xFACC15},
    {"Green", 0x22C55E},
    {"Blue", 0x3B82F6},
    {"White", 0xFFFFFF},
}};

// The colour of index `index`, or the first one when the index is out of range.
inline QColor penColor(int index) {
    return (index >= 0 && index < int(penColors.size()) ? penColors[size_t(index)] : penColors[0]).color();
}

} // namespace tamsel
