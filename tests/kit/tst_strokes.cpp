// The line model of drawing on screen: fading, pruning, and lines drawn after a clear.

#include "drawing/strokes.h"

#include <QTest>

#include <cmath>
#include <limits>

using namespace tamsel;

class TestStrokes : public QObject {
    Q_OBJECT

private slots:
    // A fading line finished at t: opaque until t + 3, half at t + 3.5, gone from t + 4.
    void opacityAndPrune_data() {
        QTest::addColumn<bool>("fade");
        QTest::addColumn<double>("after");
        QTest::addColumn<double>("opacity");
        QTest::addColumn<bool>("kept");
        QTest::addColumn<bool>("changing");
        QTest::newRow("fading, at the end") << true << 0.0 << 1.0 << true << true;
        QTest::newRow("fading, t + 3") << true << 3.0 << 1.0 << true << true;
        QTest::newRow("fading, t + 3.5") << true << 3.5 << 0.5 << true << true;
        QTest::newRow("fading, t + 4") << true << 4.0 << 0.0 << false << true;
        QTest::newRow("fading, long after") << true << 60.0 << 0.0 << false << true;
        QTest::newRow("not fading, long after") << false << 600.0 << 1.0 << true << false;
    }

    void opacityAndPrune() {
        QFETCH(bool, fade);
        QFETCH(double, after);
        QFETCH(double, opacity);
        QFETCH(bool, kept);
        QFETCH(bool, changing);
        const double t = 1000.25;
        Strokes strokes;
        strokes.begin({10, 10}, 3, 8, fade);
        strokes.extend({20, 30});
        strokes.end(t);
        QCOMPARE(Strokes::opacity(strokes.all().first(), t + after), opacity);
        QCOMPARE(strokes.prune(t + after), changing);
        QCOMPARE(strokes.all().size(), kept ? 1 : 0);
        const Strokes::Stroke expected{{{10, 10}, {20, 30}}, 3, 8, fade, t};
        if (kept)
            QCOMPARE(strokes.all().first(), expected);
    }

    // Held down, a line never fades and prune leaves it alone.
    void aLineBeingDrawnNeverFades() {
        Strokes strokes;
        strokes.begin({5, 5}, 0, 3, true);
        QVERIFY(strokes.drawing());
        QCOMPARE(Strokes::opacity(strokes.all().first(), 1e9), 1.0);
        QVERIFY(!strokes.prune(1e9));
        QCOMPARE(strokes.all().size(), 1);
    }

    void pruneAnswersWhetherThePictureChanges() {
        Strokes strokes;
        QVERIFY(!strokes.prune(0));
        strokes.begin({1, 1}, 0, 3, false);
        strokes.end(1);
        QVERIFY(!strokes.prune(100));
        strokes.begin({2, 2}, 1, 3, true);
        strokes.end(10);
        QVERIFY(strokes.prune(11));  // still fading
        QVERIFY(strokes.prune(14));  // removed now
        QVERIFY(!strokes.prune(15)); // only the lasting line is left
        QCOMPARE(strokes.all().size(), 1);
        QCOMPARE(strokes.all().first().color, 0);
    }

    // A clock reading that is not a number removes the line rather than keeping it for ever.
    void aBrokenClockReadingRemovesFadingLines() {
        Strokes strokes;
        strokes.begin({1, 1}, 0, 3, true);
        strokes.end(std::numeric_limits<double>::quiet_NaN());
        QVERIFY(strokes.prune(5));
        QVERIFY(strokes.all().isEmpty());
    }

    void afterClearNothingIsAdded() {
        Strokes strokes;
        strokes.begin({1, 1}, 0, 3, true);
        strokes.extend({2, 2});
        strokes.clear();
        QVERIFY(!strokes.drawing());
        strokes.extend({3, 3});
        strokes.end(4);
        QVERIFY(strokes.all().isEmpty());
        QVERIFY(!strokes.drawing());
        // The next line starts afresh with a single point: a click leaves a dot.
        strokes.begin({7, 7}, 4, 8, false);
        strokes.end(5);
        QCOMPARE(strokes.all().size(), 1);
        QCOMPARE(strokes.all().first().points, QList<QPointF>{QPointF(7, 7)});
    }
};

QTEST_GUILESS_MAIN(TestStrokes)

#include "tst_strokes.moc"
