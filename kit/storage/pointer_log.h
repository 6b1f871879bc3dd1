#pragma once

#include <QByteArray>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <optional>

namespace tamsel {

// Where the pointer was and where the user clicked during a recording, as fractions of the
// recorded area ((0, 0) its top-left corner, (1, 1) its bottom-right; y grows downward). Times are
// movie times in seconds. A plain value: the recorder changes it on the main thread and saves a
// copy as pointer.json; the uploader decodes its own copy and derives the two side documents.
struct PointerLog {
    // A pointer sample: t rounded to 0.01 s, x and y to 4 decimal places.
    struct Point {
        double t = 0, x = 0, y = 0;
        friend bool operator==(const Point&, const Point&) = default;
    };
    // A left or right press: t rounded to 0.1 s, x and y as for points, and the name of the
    // frontmost application when it could be read.
    struct Click {
        double t = 0, x = 0, y = 0;
        std::optional<QString> app;
        friend bool operator==(const Click&, const Click&) = default;
    };
    static constexpr int maxPoints = 40000, maxClicks = 2000;

    QList<Point> points;
    QList<Click> clicks;
    double width = 0, height = 0; // size in points of the recorded area at the start

    PointerLog() = default;
    // An empty log for a recorded area of `width` x `height` points.
    PointerLog(double width, double height);

    // Logs the pointer at `to` (global coordinates) at movie time `t`. Nothing when the log is
    // full, the pointer is outside `in`, or it has not moved since the last point.
    void move(double t, QPointF to, QRectF in);
    // Logs a click at `at` at movie time `t`. Nothing when the log holds maxClicks clicks or the
    // click is outside `in`.
    void click(double t, QPointF at, QRectF in, std::optional<QString> app);
    // `position` as fractions of `in`, rounded to 4 places; none when `in` is empty or the
    // position lies outside it (its right and bottom edges count as inside).
    static std::optional<QPointF> fraction(QPointF position, QRectF in);

    // The cursor document {"v":1,"points":[[t,x,y]...],"clicks":[[t,x,y]...],"vw","vh"}; none
    // with fewer than 2 points or when a number cannot be written (not finite).
    std::optional<QByteArray> cursorJSON() const;
    // The events document, one "click" object per click; none without clicks or when a number
    // cannot be written (not finite).
    std::optional<QByteArray> eventsJSON() const;
    // The pointer.json form: compact {"points","clicks","width","height"} in that order.
    QByteArray toJSON() const;
    // Reads the pointer.json form; every key but a click's "app" is required with the right
    // type, unknown keys are ignored. None when the bytes do not decode.
    static std::optional<PointerLog> fromJSON(const QByteArray&);

    friend bool operator==(const PointerLog&, const PointerLog&) = default;
};

} // namespace tamsel
