/*
 * Translates a camera background choice to and from its text form, and supplies its label and
 * gradient. The text table is indexed by the choice's numeric value, so rawValue() reads it
 * directly, while fromRawValue() searches it through allCases() and gives nullopt for unknown
 * text.
 */
#include "camera/camera_background.h"

namespace tamsel {

namespace {

// Entries must keep the order of the enum's values, or texts would name the wrong choice.
constexpr std::array<const char*, 7> rawValues = {"none",   "blur",   "night", "sunrise",
                                                  "studio", "forest", "image"};

} // namespace

std::optional<CameraBackground> CameraBackground::fromRawValue(const QString& raw) {
    for (auto c : allCases()) {
        if (raw == QLatin1String(rawValues[c]))
            return c;
    }
    return std::nullopt;
}

std::array<CameraBackground, 7> CameraBackground::allCases() {
    return {none, blur, night, sunrise, studio, forest, image};
}

QString CameraBackground::rawValue() const {
    return QString::fromLatin1(rawValues[m_value]);
}

QString CameraBackground::label() const {
    switch (m_value) {
    case none:
        return QStringLiteral("No effect");
    case image:
        return QStringLiteral("My picture");
    // Capitalises the raw text: "night" becomes "Night".
    default: {
        const QString raw = rawValue();
        return raw.left(1).toUpper() + raw.mid(1);
    }
    }
}

std::optional<std::array<unsigned, 2>> CameraBackground::gradient() const {
    switch (m_value) {
    case night:
        return std::array<unsigned, 2>{0x0F172A, 0x312E81};
    case sunrise:
        return std::array<unsigned, 2>{0xFDA4AF, 0xFDBA74};
    case studio:
        return std::array<unsigned, 2>{0xE5E5E5, 0xA3A3A3};
    case forest:
        return std::array<unsigned, 2>{0x14532D, 0x4D7C0F};
    default:
        return std::nullopt;
    }
}

} // namespace tamsel
