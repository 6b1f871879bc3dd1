/*
 * Collects pointer samples and clicks during a recording and turns them into three JSON forms.
 * move() and click() both pass positions through fraction(), so what they store is relative to the
 * recorded area and already rounded. toJSON() and fromJSON() are the pair that saves and restores
 * the log, while cursorJSON() and eventsJSON() only write, each refusing a log it cannot express.
 * Samples stay in the order of the calls; nothing here sorts them by time.
 */
#include "storage/pointer_log.h"

#include "service/json.h"

#include <QJsonArray>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <array>
#include <cmath>

namespace tamsel {

namespace {

// Nearest multiple of 1/`scale`, halves away from zero.
double roundTo(double v, double scale) {
    // With scale 10000, 0.123456 becomes 1234.56, then 1235, then 0.1235.
    return std::round(v * scale) / scale;
}

// The events document keeps this many user-perceived characters of an application name.
constexpr int maxTextCharacters = 80;

// The first `count` grapheme clusters of `text`, so that a flag or an accented letter is never
// cut in half.
QString leadingCharacters(const QString& text, int count) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (int i = 0; i < count; ++i) {
        // The finder returns -1 once it is past the end, which means the text has fewer than
        // `count` clusters and is returned whole: "abc" with a count of 5 gives 1, 2, 3, then -1.
        // A text of exactly `count` clusters ends the loop with `end` at its full length.
        end = finder.toNextBoundary();
        if (end < 0)
            return text;
    }
    return text.left(end);
}

// A number as the JSON writer prints it: shortest form that reads back to the same double.
void appendNumber(QByteArray& out, double v) {
    if (std::isfinite(v))
        out += QByteArray::number(v, 'g', QLocale::FloatingPointShortest);
    else
        out += "null"; // what the JSON writer does too; such a document does not read back
}

// A JSON string literal with the JSON writer's escaping (lone surrogates come out as \uXXXX).
void appendString(QByteArray& out, const QString& s) {
    // QJsonDocument takes only an array or an object at the top, so the string is wrapped in an
    // array and the two brackets are cut off again: ["a"] is 5 bytes, and the 3 from index 1 are
    // "a" with its quotes.
    const QByteArray array = QJsonDocument(QJsonArray{s}).toJson(QJsonDocument::Compact);
    out += QByteArrayView(array).sliced(1, array.size() - 2);
}

// Whether the numbers can be written as JSON (which has no NaN or infinity).
bool finite(double a, double b, double c) {
    return std::isfinite(a) && std::isfinite(b) && std::isfinite(c);
}

// Works for points and clicks alike, since both have t, x and y.
template <typename List> bool allFinite(const List& list) {
    return std::all_of(list.begin(), list.end(), [](const auto& e) { return finite(e.t, e.x, e.y); });
}

// An object's "t", "x" and "y" numbers.
std::optional<std::array<double, 3>> readTXY(const QJsonObject& o) {
    // All three or nothing. The result is in the order t, x, y, which fromJSON() relies on when it
    // indexes it.
    const auto t = json::number(o, QLatin1StringView("t"));
    const auto x = json::number(o, QLatin1StringView("x"));
    const auto y = json::number(o, QLatin1StringView("y"));
    if (!t || !x || !y)
        return std::nullopt;
    return std::array{*t, *x, *y};
}

} // namespace

PointerLog::PointerLog(double width, double height)
    : width(width)
    , height(height) {}

std::optional<QPointF> PointerLog::fraction(QPointF position, QRectF in) {
    // Written as negated comparisons so that a NaN size is refused along with zero and negative
    // ones; the divisions below need a positive size.
    if (!(in.width() > 0) || !(in.height() > 0))
        return std::nullopt;
    const double fx = (position.x() - in.left()) / in.width();
    const double fy = (position.y() - in.top()) / in.height();
    // Tested before rounding, so 1.00001 is outside although it would round to 1. For example, x =
    // 300 in an area starting at 100 and 800 wide gives 0.25.
    if (!(fx >= 0 && fx <= 1 && fy >= 0 && fy <= 1))
        return std::nullopt;
    return QPointF(roundTo(fx, 10000), roundTo(fy, 10000));
}

void PointerLog::move(double t, QPointF to, QRectF in) {
    if (points.size() >= maxPoints)
        return;
    const auto f = fraction(to, in);
    if (!f)
        return;
    // Both sides went through the same rounding, so exact comparison is sound. Movement too small
    // to change the fourth decimal is dropped: in an area 1000 wide, one step is 0.1. A resting
    // pointer keeps only the time of its first sample, and only consecutive repeats are dropped,
    // so returning to an earlier place is logged again.
    if (!points.isEmpty() && points.last().x == f->x() && points.last().y == f->y())
        return;
    points.append(Point{roundTo(t, 100), f->x(), f->y()});
}

void PointerLog::click(double t, QPointF at, QRectF in, std::optional<QString> app) {
    if (clicks.size() >= maxClicks)
        return;
    const auto f = fraction(at, in);
    if (!f)
        return;
    // Unlike move(), this keeps repeats, so a double click at one spot gives two entries. A time
    // of 2.34 is stored as 2.3.
    clicks.append(Click{roundTo(t, 10), f->x(), f->y(), std::move(app)});
}

std::optional<QByteArray> PointerLog::cursorJSON() const {
    // The 0 only fills the third place of finite(). A bad number in either list refuses the whole
    // document, because the JSON writer would put null in its place.
    if (points.size() < 2 || !finite(width, height, 0) || !allFinite(points) || !allFinite(clicks))
        return std::nullopt;
    QJsonArray pointArray;
    for (const auto& p : points)
        pointArray.append(QJsonArray{p.t, p.x, p.y});
    QJsonArray clickArray;
    for (const auto& c : clicks)
        clickArray.append(QJsonArray{c.t, c.x, c.y});
    const QJsonObject document{
        {"v", 1}, {"points", pointArray}, {"clicks", clickArray}, {"vw", width}, {"vh", height}};
    return json::compact(document);
}

std::optional<QByteArray> PointerLog::eventsJSON() const {
    // Points play no part here: a log with one click and no points gives this document but no
    // cursor document.
    if (clicks.isEmpty() || !finite(width, height, 0) || !allFinite(clicks))
        return std::nullopt;
    QJsonArray events;
    for (const auto& c : clicks) {
        QJsonObject event{{"type", "click"},
                          {"t", c.t},
                          {"x", c.x},
                          {"y", c.y},
                          {"viewportWidth", width},
                          {"viewportHeight", height},
                          {"coordinateSpace", "recorded-tab"}};
        // The key is left out when no name was read, while an empty name is still written as an
        // empty string. Only this document shortens the name; toJSON() keeps it in full.
        if (c.app)
            event.insert("text", leadingCharacters(*c.app, maxTextCharacters));
        events.append(event);
    }
    return QJsonDocument(events).toJson(QJsonDocument::Compact);
}

QByteArray PointerLog::toJSON() const {
    // Written by hand rather than through QJsonObject, which would sort the keys.
    QByteArray out;
    // An estimate to avoid repeated reallocation, not a limit: 100 points and 10 clicks reserve 64
    // + 3600 + 480 = 4144 bytes, and longer names or numbers simply make the array grow.
    out.reserve(64 + points.size() * 36 + clicks.size() * 48);
    out += "{\"points\":[";
    for (qsizetype i = 0; i < points.size(); ++i) {
        const auto& p = points[i];
        // The comma goes before every element but the first, so an empty list comes out as [] and
        // no comma trails.
        out += i ? ",{\"t\":" : "{\"t\":";
        appendNumber(out, p.t);
        out += ",\"x\":";
        appendNumber(out, p.x);
        out += ",\"y\":";
        appendNumber(out, p.y);
        out += '}';
    }
    out += "],\"clicks\":[";
    for (qsizetype i = 0; i < clicks.size(); ++i) {
        const auto& c = clicks[i];
        out += i ? ",{\"t\":" : "{\"t\":";
        appendNumber(out, c.t);
        out += ",\"x\":";
        appendNumber(out, c.x);
        out += ",\"y\":";
        appendNumber(out, c.y);
        // A missing name leaves the key out, which fromJSON() reads back as no name.
        if (c.app) {
            out += ",\"app\":";
            appendString(out, *c.app);
        }
        out += '}';
    }
    out += "],\"width\":";
    appendNumber(out, width);
    out += ",\"height\":";
    appendNumber(out, height);
    out += '}';
    return out;
}

std::optional<PointerLog> PointerLog::fromJSON(const QByteArray& bytes) {
    const auto root = json::object(bytes);
    if (!root)
        return std::nullopt;
    // A missing key yields an undefined value, so the isArray() tests below catch absent and
    // mistyped lists together.
    const auto pointsValue = root->value(QLatin1StringView("points"));
    const auto clicksValue = root->value(QLatin1StringView("clicks"));
    const auto width = json::number(*root, QLatin1StringView("width"));
    const auto height = json::number(*root, QLatin1StringView("height"));
    if (!pointsValue.isArray() || !clicksValue.isArray() || !width || !height)
        return std::nullopt;

    PointerLog log(*width, *height);
    const QJsonArray pointArray = pointsValue.toArray();
    log.points.reserve(pointArray.size());
    for (const auto& value : pointArray) {
        if (!value.isObject())
            return std::nullopt;
        const auto txy = readTXY(value.toObject());
        if (!txy)
            return std::nullopt;
        // Values are taken as stored, without going through move(): no rounding, no range test and
        // no maxPoints limit is applied on reading.
        log.points.append(Point{(*txy)[0], (*txy)[1], (*txy)[2]});
    }
    const QJsonArray clickArray = clicksValue.toArray();
    log.clicks.reserve(clickArray.size());
    for (const auto& value : clickArray) {
        if (!value.isObject())
            return std::nullopt;
        const QJsonObject object = value.toObject();
        const auto txy = readTXY(object);
        if (!txy)
            return std::nullopt;
        // "app" may be left out or null; anything else must be a string.
        const QJsonValue app = object.value(QLatin1StringView("app"));
        if (!app.isUndefined() && !app.isNull() && !app.isString())
            return std::nullopt;
        // Absent and null both become no name, whereas an empty string stays a name, so the two
        // remain distinct when the log is compared.
        log.clicks.append(Click{(*txy)[0], (*txy)[1], (*txy)[2],
                                app.isString() ? std::optional(app.toString()) : std::nullopt});
    }
    return log;
}

} // namespace tamsel
