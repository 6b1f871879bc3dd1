/*
 * Checks how a pointer log turns screen positions and times into rounded entries, and how those
 * entries are written to and read from JSON. Most tests build a log with move and click against a
 * display rectangle, then compare its lists or its documents with expected values. Three documents
 * are covered: the log's own form, which must survive a round trip, and the cursor and events
 * forms, which are written only when there is enough finite data. Tests share no log, so they can
 * run in any order.
 */
#include "storage/pointer_log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <optional>

using namespace tamsel;

// QTest keeps column values by meta type; this lets pointerJsonRoundTrips_data use the optional as
// a column.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// The main display of the examples: 1512 x 982 points at the origin.
const QRectF display(0, 0, 1512, 982);

// The example log: two samples and one click whose application name could not be read.
PointerLog exampleLog() {
    // Position 378 of 1512 gives x 0.25, 380 gives 0.25132 and so 0.2513, and 491 of 982 gives y
    // 0.5. exampleJSON holds these same numbers, so the two must change together.
    PointerLog log(1512, 982);
    log.move(0.5, {378, 491}, display);
    log.move(0.6, {380, 491}, display);
    log.click(0.6, {380, 491}, display, std::nullopt);
    return log;
}

// Compared byte for byte, so key order and number forms count. The click has no "app" key because
// its name is nullopt.
const QByteArray exampleJSON = R"({"points":[{"t":0.5,"x":0.25,"y":0.5},{"t":0.6,"x":0.2513,"y":0.5}],)"
                               R"("clicks":[{"t":0.6,"x":0.2513,"y":0.5}],"width":1512,"height":982})";

// Turns a document into a value that compares without regard to key order. A missing document
// becomes empty bytes, which fail to parse and yield Undefined, so it can't equal an expected
// object or array.
QJsonValue parse(const std::optional<QByteArray>& bytes) {
    QJsonParseError error{};
    const auto doc = QJsonDocument::fromJson(bytes.value_or(QByteArray()), &error);
    if (error.error != QJsonParseError::NoError)
        return QJsonValue::Undefined;
    return doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
}

// Repeats whole units, so a flag or a family made of several code points stays intact in each
// copy.
QString repeated(const QString& unit, int times) {
    return unit.repeated(times);
}

} // namespace

// QTest runs each private slot as a test. A slot with a partner ending in _data runs once per row
// of it, and QFETCH finds the values by the column names given there.
class TestPointerLog : public QObject {
    Q_OBJECT

private slots:
    // Positions inside the area (edges included) become rounded fractions and are logged, both
    // as samples and as clicks; anything else is not.
    void fractions_data() {
        QTest::addColumn<QPointF>("position");
        QTest::addColumn<QRectF>("area");
        QTest::addColumn<bool>("inside");
        QTest::addColumn<QPointF>("expected");

        QTest::newRow("top-left corner") << QPointF(0, 0) << display << true << QPointF(0, 0);
        // The far edges belong to the area: 1512 / 1512 is 1, while 1513 in the next row is
        // already outside.
        QTest::newRow("right and bottom edge") << QPointF(1512, 982) << display << true << QPointF(1, 1);
        QTest::newRow("one pixel beyond the right") << QPointF(1513, 491) << display << false << QPointF();
        QTest::newRow("one pixel beyond the bottom") << QPointF(756, 983) << display << false << QPointF();
        QTest::newRow("left of the area") << QPointF(-1, 491) << display << false << QPointF();
        QTest::newRow("rounded to 4 places") << QPointF(380, 491) << display << true << QPointF(0.2513, 0.5);
        // 5 / 20000 is 0.00025 and 1 / 20000 is 0.00005, both exactly half a step of 0.0001, so
        // they go up to 0.0003 and 0.0001.
        QTest::newRow("halves away from zero")
            << QPointF(5, 1) << QRectF(0, 0, 20000, 20000) << true << QPointF(0.0003, 0.0001);
        // The area's origin is subtracted first: (2560 - 1920) / 1280 is 0.5.
        QTest::newRow("second monitor")
            << QPointF(2560, 400) << QRectF(1920, 0, 1280, 800) << true << QPointF(0.5, 0.5);
        // With negative origins, (-640 + 1280) / 1280 and (312 + 200) / 1024 both give 0.5.
        QTest::newRow("area left of and above the origin")
            << QPointF(-640, 312) << QRectF(-1280, -200, 1280, 1024) << true << QPointF(0.5, 0.5);
        QTest::newRow("left of a second monitor")
            << QPointF(1919, 400) << QRectF(1920, 0, 1280, 800) << false << QPointF();
        // The position lies on the area's corner, so an edge test alone would accept it and the
        // division would be 0 / 0. An area without extent must give no fraction.
        QTest::newRow("zero width") << QPointF(0, 0) << QRectF(0, 0, 0, 982) << false << QPointF();
        QTest::newRow("zero height") << QPointF(0, 0) << QRectF(0, 0, 1512, 0) << false << QPointF();
        // QRectF::contains would normalise this to 50..100 and accept 60, and (60 - 100) / -50 is
        // 0.8, which looks valid too. The negative size itself has to be refused.
        QTest::newRow("negative width") << QPointF(60, 10) << QRectF(100, 0, -50, 100) << false << QPointF();
    }
    void fractions() {
        QFETCH(QPointF, position);
        QFETCH(QRectF, area);
        QFETCH(bool, inside);
        QFETCH(QPointF, expected);

        // Tests the static calculation first, then that move and click accept and refuse the same
        // positions with the same numbers.
        const auto f = PointerLog::fraction(position, area);
        QCOMPARE(f.has_value(), inside);
        if (inside) {
            QCOMPARE(f->x(), expected.x());
            QCOMPARE(f->y(), expected.y());
        }
        PointerLog log(area.width(), area.height());
        log.move(1, position, area);
        log.click(1, position, area, QStringLiteral("Files"));
        // A failing QCOMPARE leaves the function, so the indexing below is reached only when there
        // is one entry in each list.
        QCOMPARE(log.points.size(), inside ? 1 : 0);
        QCOMPARE(log.clicks.size(), inside ? 1 : 0);
        if (inside) {
            QCOMPARE(log.points[0], (PointerLog::Point{1, expected.x(), expected.y()}));
            QCOMPARE(log.clicks[0], (PointerLog::Click{1, expected.x(), expected.y(), "Files"}));
        }
    }

    // Sample times keep hundredths, click times tenths; halves go away from zero.
    void timeRounding_data() {
        QTest::addColumn<double>("t");
        QTest::addColumn<double>("pointT");
        QTest::addColumn<double>("clickT");
        // 1234.5 hundredths go up to 1235, but 123.45 tenths go down to 123, so one input time
        // gives 12.35 and 12.3.
        QTest::newRow("12.345") << 12.345 << 12.35 << 12.3;
        QTest::newRow("0.05") << 0.05 << 0.05 << 0.1;
        // 0.125 and 0.25 are exact in binary and therefore true halves: 12.5 hundredths become 13,
        // and 2.5 tenths become 3. The negative rows mirror them.
        QTest::newRow("0.125") << 0.125 << 0.13 << 0.1;
        QTest::newRow("0.25") << 0.25 << 0.25 << 0.3;
        QTest::newRow("-0.125") << -0.125 << -0.13 << -0.1;
        QTest::newRow("-0.25") << -0.25 << -0.25 << -0.3;
        QTest::newRow("zero") << 0.0 << 0.0 << 0.0;
    }
    void timeRounding() {
        QFETCH(double, t);
        QFETCH(double, pointT);
        QFETCH(double, clickT);
        PointerLog log(1512, 982);
        log.move(t, {100, 100}, display);
        log.click(t, {100, 100}, display, std::nullopt);
        // Exact equality: these are the doubles that are written to the documents.
        QVERIFY2(log.points.value(0).t == pointT, QByteArray::number(log.points.value(0).t, 'g', 17));
        // QCOMPARE would accept doubles that are merely close. On failure the message shows 17
        // digits, enough to tell any two doubles apart, and value(0) avoids reading past the end
        // of an empty list.
        QVERIFY2(log.clicks.value(0).t == clickT, QByteArray::number(log.clicks.value(0).t, 'g', 17));
    }

    void stillPointerAddsNoPoints() {
        PointerLog log(1512, 982);
        log.move(1.0, {380, 491}, display);
        log.move(1.1, {380, 491}, display);
        // 380.01 / 1512 still rounds to 0.2513; one step of 0.0001 is about 0.15 points at this
        // width.
        log.move(1.2, {380.01, 491}, display); // moves less than the rounding step
        QCOMPARE(log.points.size(), 1);
        // The first sample of a resting pointer is the one kept, with its own time, not the
        // latest.
        QCOMPARE(log.points[0].t, 1.0);
        log.move(1.3, {381, 491}, display);
        log.move(1.4, {380, 491}, display); // back where it was: compared with the last point only
        QCOMPARE(log.points.size(), 3);
        // The outside sample isn't logged, so the last point is still the one at 380 and the
        // return at 1.6 counts as no movement.
        log.move(1.5, {5000, 491}, display); // leaves the area and comes back unmoved
        log.move(1.6, {380, 491}, display);
        QCOMPARE(log.points.size(), 3);
    }

    // Once full, samples are dropped for good while clicks go on, and the other way round.
    void caps() {
        PointerLog log(1512, 982);
        // The x alternates between 10 and 11, which round to 0.0066 and 0.0073. Without that
        // change the samples would be dropped as a still pointer and the log would never fill.
        for (int i = 0; i < PointerLog::maxPoints; ++i)
            log.move(i * 0.1, {double(10 + i % 2), 10}, display);
        QCOMPARE(log.points.size(), 40000);
        log.move(4000.1, {700, 700}, display);
        QCOMPARE(log.points.size(), 40000);
        // The last index, 39999, is odd, so its x came from 11. The sample at 700 neither replaced
        // it nor pushed out an older one.
        QCOMPARE(log.points.last().x, PointerLog::fraction({11, 10}, display)->x());

        // These clicks share one position, yet each is logged: repeats are dropped for samples
        // only. The points are already full here, which shows the two limits are independent.
        for (int i = 0; i < PointerLog::maxClicks; ++i)
            log.click(i, {20, 20}, display, std::nullopt);
        QCOMPARE(log.clicks.size(), 2000);
        log.click(5000, {30, 30}, display, QStringLiteral("Files"));
        QCOMPARE(log.clicks.size(), 2000);
        QCOMPARE(log.clicks.last().t, 1999.0);

        PointerLog clicksFull(1512, 982);
        // One click more than fits, so the list is past its limit when the sample arrives.
        for (int i = 0; i < PointerLog::maxClicks + 1; ++i)
            clicksFull.click(i, {20, 20}, display, std::nullopt);
        clicksFull.move(1, {20, 20}, display);
        QCOMPARE(clicksFull.clicks.size(), 2000);
        QCOMPARE(clicksFull.points.size(), 1);
    }

    void pointerJsonIsTheExampleDocument() {
        const PointerLog log = exampleLog();
        QCOMPARE(log.toJSON(), exampleJSON);
        QCOMPARE(PointerLog::fromJSON(exampleJSON), log);
    }

    void pointerJsonRoundTrips_data() {
        QTest::addColumn<std::optional<QString>>("app");
        QTest::newRow("no name") << std::optional<QString>();
        QTest::newRow("plain name") << std::optional<QString>("Files");
        // The control character, like the quotes and the backslash, can't stand unescaped in a
        // JSON string.
        QTest::newRow("quotes and escapes") << std::optional<QString>("a \"b\" \\ c\n\t\x01");
        QTest::newRow("emoji and accents")
            << std::optional<QString>(QString::fromUtf8("Caf\u00e9 \U0001F1E9\U0001F1EA"));
        // Half a surrogate pair has no valid UTF-8 form, yet it must come back as the same UTF-16
        // unit.
        QTest::newRow("lone surrogate") << std::optional<QString>(QString(QChar(0xD800)) + "x");
        // An empty name is still a name: the key is written, unlike for nullopt.
        QTest::newRow("empty name") << std::optional<QString>(QString(""));
    }
    void pointerJsonRoundTrips() {
        QFETCH(std::optional<QString>, app);
        PointerLog log = exampleLog();
        // Stored as t 12.3, x 0.9999 and y 0.0001. Since the log already holds rounded values,
        // writing and reading can give back an equal log.
        log.click(12.345, {1511.9, 0.1}, display, app);
        const QByteArray bytes = log.toJSON();
        QCOMPARE(bytes.contains("\"app\""), app.has_value());
        // Qt's own escaping of the name is taken from a one-element array with its brackets cut
        // off: ["Files"] becomes "Files". The ending also fixes "app" as the last key of a click.
        if (app)
            QVERIFY(bytes.endsWith(
                ",\"app\":" +
                QJsonDocument(QJsonArray{*app}).toJson(QJsonDocument::Compact).mid(1).chopped(1) +
                "}],\"width\":1512,\"height\":982}"));
        const auto back = PointerLog::fromJSON(bytes);
        QVERIFY(back);
        QCOMPARE(*back, log);
        QCOMPARE(back->clicks.last().app, app);
    }

    void readingPointerJson_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("decodes");
        const QByteArray lists = R"("points":[{"t":1,"x":0.5,"y":0.5}],"clicks":[{"t":1,"x":0.5,"y":0.5}])";
        QTest::newRow("example") << exampleJSON << true;
        QTest::newRow("integral numbers with a fraction part")
            << QByteArray(R"({"points":[],"clicks":[],"width":1512.0,"height":982.0})") << true;
        QTest::newRow("keys in another order, unknown keys")
            << QByteArray(R"({"height":982,"extra":[1],"width":1512,)" + lists + "}") << true;
        // A null name reads like a missing one, whereas the number in a later row makes the whole
        // document fail.
        QTest::newRow("app null") << QByteArray(R"({"points":[],"clicks":[{"t":1,"x":0,"y":0,"app":null}],)"
                                                R"("width":1,"height":1})")
                                  << true;
        QTest::newRow("not JSON") << QByteArray("{\"points\":[") << false;
        QTest::newRow("empty") << QByteArray() << false;
        QTest::newRow("array") << QByteArray("[]") << false;
        // This row and the next three each leave out one of the required keys.
        QTest::newRow("no points") << QByteArray(R"({"clicks":[],"width":1,"height":1})") << false;
        QTest::newRow("no clicks") << QByteArray(R"({"points":[],"width":1,"height":1})") << false;
        QTest::newRow("no width") << QByteArray(R"({"points":[],"clicks":[],"height":1})") << false;
        QTest::newRow("no height") << QByteArray(R"({"points":[],"clicks":[],"width":1})") << false;
        // Types are strict: a number given as text isn't converted.
        QTest::newRow("width as text")
            << QByteArray(R"({"points":[],"clicks":[],"width":"1512","height":1})") << false;
        QTest::newRow("height null") << QByteArray(R"({"points":[],"clicks":[],"width":1,"height":null})")
                                     << false;
        QTest::newRow("points as object")
            << QByteArray(R"({"points":{},"clicks":[],"width":1,"height":1})") << false;
        QTest::newRow("point as array")
            << QByteArray(R"({"points":[[1,0,0]],"clicks":[],"width":1,"height":1})") << false;
        QTest::newRow("point without t")
            << QByteArray(R"({"points":[{"x":0,"y":0}],"clicks":[],"width":1,"height":1})") << false;
        QTest::newRow("point t as text")
            << QByteArray(R"({"points":[{"t":"1","x":0,"y":0}],"clicks":[],"width":1,"height":1})") << false;
        QTest::newRow("click without y")
            << QByteArray(R"({"points":[],"clicks":[{"t":1,"x":0}],"width":1,"height":1})") << false;
        QTest::newRow("click app as number")
            << QByteArray(R"({"points":[],"clicks":[{"t":1,"x":0,"y":0,"app":7}],"width":1,"height":1})")
            << false;
        // JSON has no form for infinity, so what is written for such a log must not be readable as
        // a valid one.
        QTest::newRow("written with a non-finite width") << PointerLog(qInf(), 982).toJSON() << false;
    }
    void readingPointerJson() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, decodes);
        QCOMPARE(PointerLog::fromJSON(bytes).has_value(), decodes);
    }

    void cursorDocument() {
        PointerLog log(1512, 982);
        QCOMPARE(log.cursorJSON(), std::nullopt);
        log.move(0.5, {378, 491}, display);
        QCOMPARE(log.cursorJSON(), std::nullopt); // one point is not a track

        log.move(0.6, {380, 491}, display);
        const auto bytes = log.cursorJSON();
        QVERIFY(bytes);
        QVERIFY(bytes->contains("\"clicks\":[]"));
        QVERIFY(bytes->contains("[[0.5,0.25,0.5],[0.6,0.2513,0.5]]")); // shortest number forms
        QVERIFY(!bytes->contains(' '));
        // Points are arrays of t, x and y here, not objects. Comparing the whole object also
        // catches extra keys.
        const QJsonObject expected{
            {"v", 1},
            {"points", QJsonArray{QJsonArray{0.5, 0.25, 0.5}, QJsonArray{0.6, 0.2513, 0.5}}},
            {"clicks", QJsonArray{}},
            {"vw", 1512},
            {"vh", 982}};
        QCOMPARE(parse(bytes), QJsonValue(expected));

        // The top-right corner gives x 1 and y 0. The click's name must not appear in this
        // document, which holds only its three numbers.
        log.click(0.7, {1512, 0}, display, QStringLiteral("Files"));
        const QJsonValue withClick = parse(log.cursorJSON());
        QCOMPARE(withClick["clicks"], QJsonValue(QJsonArray{QJsonArray{0.7, 1, 0}}));
        QCOMPARE(withClick.toObject().size(), 5);

        // The size is needed in the document, so a value JSON can't express yields no document at
        // all, even with points present.
        log.width = qQNaN();
        QCOMPARE(log.cursorJSON(), std::nullopt);
    }

    void eventsDocument() {
        PointerLog log = exampleLog();
        // The points stay, which shows that samples alone produce no events document.
        log.clicks.clear();
        QCOMPARE(log.eventsJSON(), std::nullopt);

        log.click(12.345, {378, 491}, display, QStringLiteral("Files"));
        // The bottom-left corner gives x 0 and y 1. Without a name, the event has no "text" key
        // instead of an empty one.
        log.click(13, {0, 982}, display, std::nullopt);
        const auto bytes = log.eventsJSON();
        QVERIFY(bytes);
        QVERIFY(!bytes->contains(' '));
        const QJsonArray expected{QJsonObject{{"type", "click"},
                                              {"t", 12.3},
                                              {"x", 0.25},
                                              {"y", 0.5},
                                              {"viewportWidth", 1512},
                                              {"viewportHeight", 982},
                                              {"coordinateSpace", "recorded-tab"},
                                              {"text", "Files"}},
                                  QJsonObject{{"type", "click"},
                                              {"t", 13},
                                              {"x", 0},
                                              {"y", 1},
                                              {"viewportWidth", 1512},
                                              {"viewportHeight", 982},
                                              {"coordinateSpace", "recorded-tab"}}};
        QCOMPARE(parse(bytes), QJsonValue(expected));

        log.height = qInf();
        QCOMPARE(log.eventsJSON(), std::nullopt);
    }

    // The event text keeps the first 80 user-perceived characters, never half of one.
    void eventText_data() {
        QTest::addColumn<QString>("app");
        QTest::addColumn<QString>("text");
        const QString flag = QString::fromUtf8("\U0001F1E9\U0001F1EA"); // two code points, 4 units
        const QString accent = QString::fromUtf8("e\u0301");            // e + combining acute
        // Three emoji of two units each and two joiners make 8 units, so 80 families keep 640
        // units. A limit counted in units or code points would fail here.
        const QString family = QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467"); // ZWJ
        QTest::newRow("short") << "Files"
                               << "Files";
        QTest::newRow("exactly 80") << repeated("a", 80) << repeated("a", 80);
        // Differing letters show that the beginning is kept: 20 of the first and 60 of the second.
        QTest::newRow("100 letters") << repeated("a", 20) + repeated("b", 80)
                                     << repeated("a", 20) + repeated("b", 60);
        QTest::newRow("100 flags") << repeated(flag, 100) << repeated(flag, 80);
        QTest::newRow("100 accented letters") << repeated(accent, 100) << repeated(accent, 80);
        QTest::newRow("100 families") << repeated(family, 100) << repeated(family, 80);
        // The flag is the 80th character. Cutting at 80 UTF-16 units would leave half a surrogate
        // pair.
        QTest::newRow("79 letters and a flag") << repeated("a", 79) + flag + "zz" << repeated("a", 79) + flag;
    }
    void eventText() {
        QFETCH(QString, app);
        QFETCH(QString, text);
        PointerLog log(1512, 982);
        log.click(1, {10, 10}, display, app);
        const QJsonValue events = parse(log.eventsJSON());
        // A missing key would read as an empty string, which no row expects.
        QCOMPARE(events[0]["text"].toString(), text);
    }
};

// Runs with a QCoreApplication, so no display is needed. The class is declared in a .cpp file, so
// its moc output has to be included after it.
QTEST_GUILESS_MAIN(TestPointerLog)
#include "tst_pointer_log.moc"
