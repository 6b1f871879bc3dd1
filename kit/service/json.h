#pragma once

// JSON conventions shared by every document the kit writes: compact output, URLs as absolute
// strings, dates as seconds since 2001-01-01 00:00:00 UTC. Readers ignore unknown keys.

#include <QByteArray>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUrl>

#include <climits>
#include <cmath>
#include <optional>

namespace tamsel::json {

// Seconds between the Unix epoch and 2001-01-01 00:00:00 UTC.
inline constexpr qint64 referenceDateOffset = 978307200;

inline double referenceSeconds(const QDateTime& date) {
    return double(date.toMSecsSinceEpoch()) / 1000.0 - double(referenceDateOffset);
}

// The date `seconds` after the reference date, kept to the millisecond; an invalid date for
// values no date of ours can have (beyond about 3,000 years either way, or not a number).
inline QDateTime dateFromReferenceSeconds(double seconds) {
    if (!(std::abs(seconds) < 1e11))
        return {};
    return QDateTime::fromMSecsSinceEpoch(qRound64((seconds + double(referenceDateOffset)) * 1000.0),
                                          Qt::UTC);
}

// A date written as seconds since the reference date. Values beyond about 3,000 years either way
// cannot be a date this program wrote and are not read.
inline std::optional<QDateTime> date(const QJsonObject& o, QLatin1StringView key) {
    const auto v = o.value(key);
    const QDateTime d = v.isDouble() ? dateFromReferenceSeconds(v.toDouble()) : QDateTime();
    return d.isValid() ? std::optional(d) : std::nullopt;
}

inline QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Parses `bytes` as one JSON object; none for anything else.
inline std::optional<QJsonObject> object(const QByteArray& bytes) {
    QJsonParseError error{};
    const auto doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

inline std::optional<QString> string(const QJsonObject& o, QLatin1StringView key) {
    const auto v = o.value(key);
    return v.isString() ? std::optional(v.toString()) : std::nullopt;
}

inline std::optional<double> number(const QJsonObject& o, QLatin1StringView key) {
    const auto v = o.value(key);
    return v.isDouble() ? std::optional(v.toDouble()) : std::nullopt;
}

// An integral JSON number that fits in an int; 1920 and 1920.0 both read.
inline std::optional<int> integer(const QJsonObject& o, QLatin1StringView key) {
    const auto v = o.value(key);
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    if (!(d >= INT_MIN && d <= INT_MAX) || d != double(int(d)))
        return std::nullopt;
    return int(d);
}

inline std::optional<bool> boolean(const QJsonObject& o, QLatin1StringView key) {
    const auto v = o.value(key);
    return v.isBool() ? std::optional(v.toBool()) : std::nullopt;
}

// An absolute URL written as a string.
inline std::optional<QUrl> url(const QJsonObject& o, QLatin1StringView key) {
    const auto s = string(o, key);
    if (!s)
        return std::nullopt;
    QUrl u(*s, QUrl::StrictMode);
    if (!u.isValid() || u.isRelative())
        return std::nullopt;
    return u;
}

} // namespace tamsel::json
