#pragma once

#include <QString>

#include <array>
#include <optional>

namespace tamsel {

// What the camera bubble shows behind the person: nothing (the live picture), a blur of the
// camera picture, one of four gradients, or the user's picture. Stored in the settings as its raw
// value; listed in menus in the order of allCases().
class CameraBackground {
public:
    enum Value { none, blur, night, sunrise, studio, forest, image };

    constexpr CameraBackground(Value v)
        : m_value(v) {}
    // None for anything but the seven raw values (exactly).
    static std::optional<CameraBackground> fromRawValue(const QString& raw);
    // Every case in declaration order.
    static std::array<CameraBackground, 7> allCases();

    QString rawValue() const;
    // "No effect", "Blur", "Night", "Sunrise", "Studio", "Forest", "My picture".
    QString label() const;
    // The gradient's colours as 0xRRGGBB, first at the top-left corner, second at the
    // bottom-right; only for night, sunrise, studio and forest.
    std::optional<std::array<unsigned, 2>> gradient() const;

    constexpr operator Value() const { return m_value; }

private:
    Value m_value;
};

} // namespace tamsel
