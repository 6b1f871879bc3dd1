#pragma once

// The house look: seven colours and the two font families of the application's own windows.

#include <QColor>
#include <QFont>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tamsel {

namespace Brand {

// sRGB, fully opaque.
inline constexpr QRgb ink = 0xff0a0b0d;   // dark backgrounds, dark text, outlines
inline constexpr QRgb cream = 0xfff4f1ea; // light backgrounds, light text
inline constexpr QRgb paper = 0xffe9e4d8; // hover background of outlined buttons
inline constexpr QRgb red = 0xffd92b14;   // main buttons, recording dot, accents
inline constexpr QRgb muted = 0xffb9b4a8; // secondary text on dark backgrounds
inline constexpr QRgb soft = 0xff585b60;  // secondary text on light backgrounds
inline constexpr QRgb rule = 0xffc9c4b8;  // separators, switch track when off

// Registers the Anton and Hanken Grotesk fonts of the application's resources for this process,
// Anton first. A missing or unreadable file is skipped with a warning: text in that font then
// falls back to the system's substitute. Call once at launch, before any window shows; GUI thread.
void registerFonts();

// The font named "Anton-Regular", "HankenGrotesk-Regular", "HankenGrotesk-Regular_Medium" or
// "HankenGrotesk-Regular_SemiBold" at `size` points (one point is one pixel on X11). Any other
// name gives the application's default font at that size.
QFont font(const QString& name, qreal size);

} // namespace Brand

// The colours and fonts for the views: `Brand.ink`, `Brand.font("Anton-Regular", 54)`.
class BrandValues : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Brand)
    QML_SINGLETON
    Q_PROPERTY(QColor ink READ ink CONSTANT)
    Q_PROPERTY(QColor cream READ cream CONSTANT)
    Q_PROPERTY(QColor paper READ paper CONSTANT)
    Q_PROPERTY(QColor red READ red CONSTANT)
    Q_PROPERTY(QColor muted READ muted CONSTANT)
    Q_PROPERTY(QColor soft READ soft CONSTANT)
    Q_PROPERTY(QColor rule READ rule CONSTANT)
public:
    using QObject::QObject;
    QColor ink() const { return QColor::fromRgb(Brand::ink); }
    QColor cream() const { return QColor::fromRgb(Brand::cream); }
    QColor paper() const { return QColor::fromRgb(Brand::paper); }
    QColor red() const { return QColor::fromRgb(Brand::red); }
    QColor muted() const { return QColor::fromRgb(Brand::muted); }
    QColor soft() const { return QColor::fromRgb(Brand::soft); }
    QColor rule() const { return QColor::fromRgb(Brand::rule); }
    // `underlined`: with a solid underline (links and plain text buttons).
    Q_INVOKABLE QFont font(const QString& name, qreal size, bool underlined = false) const {
        QFont f = Brand::font(name, size);
        f.setUnderline(underlined);
        return f;
    }
};

} // namespace tamsel
