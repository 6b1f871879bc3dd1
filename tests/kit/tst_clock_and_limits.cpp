/*
 * Checks exact rational media times, the pausable clock built on them, and the rules for stopping
 * and for splitting a file into parts. Qt Test calls a slot once per row added by the slot of the
 * same name ending in _data, and QFETCH reads that row's columns by name. No state passes between
 * tests: the clock tests build a fresh Timeline for each row, and the limits are plain static
 * calls. A failed QCOMPARE or QVERIFY returns from its function, so later checks may rely on
 * earlier ones.
 */
#include "media/limits.h"
#include "media/media_time.h"
#include "engine/timeline.h"

#include <QTest>

#include <numeric>
#include <optional>

using namespace tamsel;

namespace {

// One step of a clock scenario: an operation at a source time (seconds) and, for map and
// elapsed, the expected result in seconds (none: maps to nothing).
struct Step {
    enum Op { Start, Pause, Resume, Map, Elapsed } op;
    double at;
    // The default lets Start, Pause and Resume steps be written with two values. A Map step may
    // hold {} to demand no result, but an Elapsed step must hold a number, because timeline()
    // dereferences it unchecked.
    std::optional<double> expect = std::nullopt;
};
using Steps = QList<Step>;

// These are 64-bit because six hours in nanoseconds is 21,600,000,000,000, far past the range of
// int.
constexpr qint64 ns = 1'000'000'000;
constexpr qint64 sixHours = 6 * 3600;

} // namespace

namespace tamsel {
// Shown by QCOMPARE on a mismatch.
char* toString(const MediaTime& t) {
    // QCOMPARE finds this overload by argument-dependent lookup, so it must stay in the namespace
    // of MediaTime. Qt Test frees the text with delete[], which is why it is copied with qstrdup.
    return qstrdup(QByteArray::number(t.value()) + '/' + QByteArray::number(t.timescale()));
}
} // namespace tamsel

// Columns are stored by meta type, so addColumn and QFETCH need these declarations, at global
// scope.
Q_DECLARE_METATYPE(Steps)
Q_DECLARE_METATYPE(std::optional<double>)
Q_DECLARE_METATYPE(std::optional<bool>)

class TestClockAndLimits : public QObject {
    Q_OBJECT

private slots:
    void compareAcrossTimescales_data() {
        QTest::addColumn<qint64>("aValue");
        QTest::addColumn<int>("aScale");
        QTest::addColumn<qint64>("bValue");
        QTest::addColumn<int>("bScale");
        // The rows use -1, 0 or 1, and every comparison in the test is derived from this one
        // value.
        QTest::addColumn<int>("order"); // sign of a - b

        QTest::newRow("1/2 == 500/1000") << qint64(1) << 2 << qint64(500) << 1000 << 0;
        QTest::newRow("zero at any scale") << qint64(0) << 1 << qint64(0) << 48000 << 0;
        QTest::newRow("1/3 > 333333333 ns") << qint64(1) << 3 << qint64(333333333) << 1'000'000'000 << 1;
        QTest::newRow("-1/2 < -1/3") << qint64(-1) << 2 << qint64(-1) << 3 << -1;
        QTest::newRow("6 h at 48000 == 6 h in ns")
            << qint64(sixHours * 48000) << 48000 << qint64(sixHours * ns) << 1'000'000'000 << 0;
        // One tick of 1/44100 s is about 22675.74 ns, so this row and the next enclose it between
        // two neighbouring nanoseconds. A comparison that first rounded to either timescale could
        // report equality in one of them.
        QTest::newRow("6 h + 1/44100 < 6 h + 22676 ns")
            << qint64(sixHours * 44100 + 1) << 44100 << qint64(sixHours * ns + 22676) << 1'000'000'000 << -1;
        QTest::newRow("6 h + 1/44100 > 6 h + 22675 ns")
            << qint64(sixHours * 44100 + 1) << 44100 << qint64(sixHours * ns + 22675) << 1'000'000'000 << 1;
        QTest::newRow("1/48000 < 1/44100") << qint64(1) << 48000 << qint64(1) << 44100 << -1;
    }
    void compareAcrossTimescales() {
        QFETCH(qint64, aValue);
        QFETCH(int, aScale);
        QFETCH(qint64, bValue);
        QFETCH(int, bScale);
        QFETCH(int, order);
        const MediaTime a(aValue, aScale), b(bValue, bScale);
        QCOMPARE(a == b, order == 0);
        QCOMPARE(a < b, order < 0);
        QCOMPARE(a > b, order > 0);
        // Swapping the operands must reverse the order: for order 1, b is less than a, just as 0
        // is less than 1.
        QVERIFY((b <=> a) == (0 <=> order));
        // A default MediaTime serves as zero, so the sign of the difference has to agree with the
        // direct comparison.
        QVERIFY(((a - b) <=> MediaTime()) == (order <=> 0));
    }

    // Sums and differences of six-hour times stamped at different rates are exact: the result is
    // the reduced rational, even when its timescale no longer fits in 32 bits.
    void arithmeticIsExact_data() {
        QTest::addColumn<int>("scaleA");
        QTest::addColumn<int>("scaleB");
        QTest::newRow("ns and 48000") << 1'000'000'000 << 48000;
        QTest::newRow("ns and 44100") << 1'000'000'000 << 44100;
        QTest::newRow("48000 and 44100") << 48000 << 44100;
        QTest::newRow("44100 and ns") << 44100 << 1'000'000'000;
    }
    void arithmeticIsExact() {
        QFETCH(int, scaleA);
        QFETCH(int, scaleB);
        // Six hours plus one tick on each clock.
        const MediaTime a(sixHours * scaleA + 1, scaleA), b(sixHours * scaleB + 1, scaleB);

        // a - b = 1/scaleA - 1/scaleB = (scaleB - scaleA) / (scaleA * scaleB), reduced.
        const qint64 num = qint64(scaleB) - scaleA, den = qint64(scaleA) * scaleB;
        // std::gcd is never negative, so the sign stays in the numerator and the timescale stays
        // positive. For 48000 and 44100, num is -3900, den is 2,116,800,000 and g is 300, which
        // gives -13/7,056,000.
        const qint64 g = std::gcd(num, den);
        const MediaTime difference = a - b;
        QCOMPARE(difference.value(), num / g);
        QCOMPARE(difference.timescale(), den / g);

        // a + b = 12 h + 1/scaleA + 1/scaleB.
        const MediaTime sum = a + b;
        const qint64 sumNum = qint64(scaleA) + scaleB;
        // The twelve whole hours can be left out of the gcd, since adding a multiple of the
        // denominator to the numerator does not change it. For 48000 and 44100 the fraction is
        // 92100/2,116,800,000, or 307/7,056,000, and the value is 43200 * 7,056,000 + 307.
        const qint64 sg = std::gcd(sumNum, den);
        QCOMPARE(sum.timescale(), den / sg);
        QCOMPARE(sum.value(), 2 * sixHours * (den / sg) + sumNum / sg);

        // Undoing each operation must give back the operand exactly, which fails if the
        // intermediate result was rounded.
        QCOMPARE(difference + b, a);
        QCOMPARE(sum - a, b);
        QCOMPARE(a - a, MediaTime());
        QVERIFY(difference.timescale() > 0);
    }

    void sumNeedingAWideTimescale() {
        // Results are kept in lowest terms, so timescales grow only as far as they must.
        const MediaTime half = MediaTime(1, 6) + MediaTime(1, 3);
        // 1/6 + 2/6 is 3/6, which must be stored as 1/2. Value and timescale are checked
        // separately because == also accepts unreduced equals.
        QCOMPARE(half.value(), qint64(1));
        QCOMPARE(half.timescale(), qint64(2));

        const MediaTime sum = MediaTime(1, 1'000'000'000) + MediaTime(1, 48000);
        // The least common timescale of 1,000,000,000 and 48000 is 3,000,000,000, so the terms are
        // 3 and 62500 ticks. That timescale is already too large for int, hence the qint64
        // expectations.
        QCOMPARE(sum.value(), qint64(62503));
        QCOMPARE(sum.timescale(), qint64(3'000'000'000));
        // Going on with a third rate stays exact.
        const MediaTime more = sum + MediaTime(1, 44100);
        QCOMPARE(more - MediaTime(1, 44100), sum);
        QCOMPARE(more - sum, MediaTime(1, 44100));
    }

    // Only a result whose reduced form does not fit in 64 bits is rounded, halves away from zero,
    // to the larger operand timescale; the order is still exact.
    void unrepresentableSumRoundsToTheLargerTimescale() {
        // The product of two of these is about 4.6e18 and fits in qint64, while the product of all
        // three does not. With no common factors to cancel, adding the third forces rounding.
        const int p1 = 2147483647, p2 = 2147483629, p3 = 2147483587; // pairwise coprime
        const MediaTime s = MediaTime(1, p1) + MediaTime(1, p2);
        QCOMPARE(s.timescale(), qint64(p1) * p2);

        const MediaTime up = s + MediaTime(1, p3); // exact value 6442450965.0000009... ticks
        QVERIFY(up.isValid());
        QCOMPARE(up.timescale(), qint64(p1) * p2);
        QCOMPARE(up.value(), qint64(6442450965));

        // In ticks of 1/(p1 * p2), s is 4294967276 and 1/p3 is a tiny fraction over 2147483689.
        // The difference therefore falls just below a whole tick, and truncating instead of
        // rounding would give 2147483586.
        const MediaTime down = s - MediaTime(1, p3); // exact value 2147483586.99999882... ticks
        QCOMPARE(down.timescale(), qint64(p1) * p2);
        QCOMPARE(down.value(), qint64(2147483587));

        QVERIFY(s + MediaTime(1, p3) > s);
        QVERIFY(MediaTime(1, p1) < MediaTime(1, p2));
    }

    void fromSeconds_data() {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<int>("timescale");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<qint64>("value");
        QTest::newRow("whole") << 116.0 << 1'000'000'000 << true << qint64(116 * ns);
        // 114.9 has no exact double, so the scaled value must be rounded to the nearest tick
        // rather than trusted to be whole.
        QTest::newRow("tenths") << 114.9 << 1'000'000'000 << true << qint64(114'900'000'000);
        QTest::newRow("half tick away from zero") << 0.25 << 2 << true << qint64(1);
        QTest::newRow("negative half tick away from zero") << -0.25 << 2 << true << qint64(-1);
        QTest::newRow("one and a half ticks") << 0.75 << 2 << true << qint64(2);
        QTest::newRow("NaN") << qQNaN() << 1'000'000'000 << false << qint64(0);
        QTest::newRow("infinity") << qInf() << 1'000'000'000 << false << qint64(0);
        // 1e10 s is 1e19 ns, above the qint64 maximum of about 9.22e18, so the result must be
        // invalid instead of wrapped.
        QTest::newRow("beyond 64 bits") << 1e10 << 1'000'000'000 << false << qint64(0);
        QTest::newRow("zero timescale") << 1.0 << 0 << false << qint64(0);
    }
    void fromSeconds() {
        QFETCH(double, seconds);
        QFETCH(int, timescale);
        QFETCH(bool, valid);
        QFETCH(qint64, value);
        const MediaTime t = MediaTime::fromSeconds(seconds, timescale);
        QCOMPARE(t.isValid(), valid);
        // For invalid rows the value column is only a filler and is not compared.
        if (valid) {
            QCOMPARE(t.value(), value);
            QCOMPARE(t.timescale(), qint64(timescale));
        }
    }

    void conversions() {
        QCOMPARE(MediaTime::fromNanoseconds(sixHours * ns + 1), MediaTime(sixHours * ns + 1, 1'000'000'000));
        QCOMPARE(MediaTime(sixHours * 44100, 44100).seconds(), 21600.0);
        QCOMPARE(MediaTime(1, 3).rescaled(1000).value(), qint64(333));
        QCOMPARE(MediaTime(2, 3).rescaled(1000).value(), qint64(667));
        // -1/2 s is exactly half a tick at timescale 1, so it goes away from zero to -1 and not to
        // 0.
        QCOMPARE(MediaTime(-1, 2).rescaled(1).value(), qint64(-1));
        QCOMPARE(MediaTime::fromNanoseconds(sixHours * ns + 10417).rescaled(48000).value(),
                 sixHours * 48000 + 1); // 10417 ns is just over half of 1/48000 s
    }

    // A timescale of zero or below makes a time invalid, and arithmetic passes invalidity on from
    // either operand. The last check overflows at timescale 1, where rounding to an operand's
    // timescale cannot help, so that sum is invalid too.
    void invalidTimes() {
        const MediaTime bad = MediaTime::invalid();
        QVERIFY(!bad.isValid());
        QVERIFY(!MediaTime(1, 0).isValid());
        QVERIFY(!MediaTime(1, -48000).isValid());
        QVERIFY(!(bad + MediaTime(1, 2)).isValid());
        QVERIFY(!(MediaTime(1, 2) - bad).isValid());
        // Invalid times are equal to each other whatever value and timescale they were built with.
        QCOMPARE(bad, MediaTime(5, -1));
        // An invalid time sorts after even the largest valid one, which keeps the ordering total;
        // with NaN-like rules it would compare as neither less nor greater.
        QVERIFY(bad > MediaTime(std::numeric_limits<qint64>::max(), 1));
        QVERIFY(qIsNaN(bad.seconds()));
        // A difference beyond 64 bits at every operand timescale.
        QVERIFY(!(MediaTime(std::numeric_limits<qint64>::max(), 1) + MediaTime(1, 1)).isValid());
    }

    void timeline_data() {
        QTest::addColumn<Steps>("steps");
        using S = Step;
        // The pause from 110 to 115 takes out 5 s, so 116 maps to 116 - 100 - 5 = 11. Times inside
        // the pause map to nothing even after the resume, while 109.9 still maps during the pause.
        // Elapsed stands at 10 until the clock resumes.
        QTest::newRow("worked example") << Steps{
            {S::Start, 100},   {S::Map, 100, 0.0},      {S::Pause, 110},         {S::Map, 109.9, 9.9},
            {S::Map, 112, {}}, {S::Elapsed, 113, 10.0}, {S::Elapsed, 200, 10.0}, {S::Resume, 115},
            {S::Map, 112, {}}, {S::Map, 114.9, {}},     {S::Map, 116, 11.0},     {S::Elapsed, 120, 15.0}};
        // A pause before the start has no effect, so it must not leave the clock paused once it
        // starts.
        QTest::newRow("pause before the first frame")
            << Steps{{S::Pause, 5}, {S::Start, 10}, {S::Map, 12, 2.0}, {S::Elapsed, 12, 2.0}};
        QTest::newRow("a later start keeps the origin")
            << Steps{{S::Start, 10}, {S::Start, 20}, {S::Map, 25, 15.0}};
        // The pause counts from 10 to 20, so 21 maps to 11. Had the second pause moved the point
        // to 12, the result would be 13.
        QTest::newRow("second pause keeps the first point")
            << Steps{{S::Start, 0},   {S::Pause, 10},     {S::Pause, 12},        {S::Elapsed, 30, 10.0},
                     {S::Resume, 20}, {S::Map, 21, 11.0}, {S::Elapsed, 21, 11.0}};
        // Only the first resume closes the pause, adding 10 s. Counting again up to 30 would take
        // 20 s off, and 31 would map to 11 instead of 21.
        QTest::newRow("second resume changes nothing")
            << Steps{{S::Start, 0},      {S::Pause, 10},     {S::Resume, 20},       {S::Resume, 30},
                     {S::Map, 25, 15.0}, {S::Map, 31, 21.0}, {S::Elapsed, 31, 21.0}};
        // Pauses add up: 2 s and 5 s are taken from 30, leaving 23.
        QTest::newRow("two pauses") << Steps{{S::Start, 0},         {S::Pause, 10},  {S::Resume, 12},
                                             {S::Pause, 20},        {S::Resume, 25}, {S::Map, 30, 23.0},
                                             {S::Elapsed, 30, 23.0}};
        // Before the origin, or with no origin, map gives nothing while elapsed gives 0 and never
        // a negative number.
        QTest::newRow("before the origin") << Steps{{S::Start, 100}, {S::Map, 99, {}}, {S::Elapsed, 99, 0.0}};
        QTest::newRow("not started") << Steps{{S::Map, 5, {}}, {S::Elapsed, 5, 0.0}};
    }
    // Replays the steps in order on one clock, so each expectation depends on all the steps before
    // it. The step's source time is the failure message, to show which step of the row broke.
    void timeline() {
        QFETCH(Steps, steps);
        Timeline clock;
        for (const Step& step : steps) {
            const MediaTime at = MediaTime::fromSeconds(step.at);
            const QByteArray where = QByteArray::number(step.at);
            switch (step.op) {
            case Step::Start:
                clock.start(at);
                QVERIFY(clock.started());
                break;
            case Step::Pause: {
                // Read before the call, because a pause takes hold only on a started clock. A
                // repeated pause passes as well, since the clock is started and stays paused.
                const bool wasStarted = clock.started();
                clock.pause(at);
                QCOMPARE(clock.isPaused(), wasStarted);
                break;
            }
            case Step::Resume:
                clock.resume(at);
                QVERIFY(!clock.isPaused());
                break;
            case Step::Map: {
                const auto mapped = clock.map(at);
                // Presence is compared first, so the dereference below is reached only when both
                // sides hold a value. Both are then compared as MediaTime, with no tolerance.
                QVERIFY2(mapped.has_value() == step.expect.has_value(), where);
                if (step.expect)
                    QVERIFY2(*mapped == MediaTime::fromSeconds(*step.expect), where);
                break;
            }
            case Step::Elapsed:
                // Elapsed is a floating-point number of seconds, so it is compared within a
                // nanosecond and not exactly.
                QVERIFY2(qAbs(clock.elapsed(at) - *step.expect) < 1e-9, where);
                break;
            }
        }
    }

    // Audio stamped at its own rate against a video origin in nanoseconds, six hours in, with a
    // pause whose length is not a whole number of audio samples.
    void timelineMapsOtherRatesExactly_data() {
        QTest::addColumn<int>("rate");
        QTest::newRow("48000") << 48000;
        QTest::newRow("44100") << 44100;
    }
    void timelineMapsOtherRatesExactly() {
        QFETCH(int, rate);
        const qint64 boot = 987654321123; // monotonic clock reading of the first frame, ns
        Timeline clock;
        clock.start(MediaTime::fromNanoseconds(boot));
        clock.pause(MediaTime::fromNanoseconds(boot + 60 * ns));
        clock.resume(MediaTime::fromNanoseconds(boot + 60 * ns + 1'234'567'891));

        // The integer division drops the fraction of boot, leaving 987 s, so the sample number is
        // whole at either rate. At 48000 it is 22587 * 48000 + 12345 = 1,084,188,345.
        const qint64 sample = (boot / ns + sixHours) * rate + 12345; // six hours later, at `rate`
        const MediaTime at(sample, rate);
        const auto movie = clock.map(at);
        QVERIFY(movie);
        // Adding back the origin and the paused time must return the source time exactly, though
        // the terms have different timescales.
        QCOMPARE(*movie + *clock.origin + clock.pausedTotal, at);
        // Without the pause the movie time would be at - boot, so the two must differ by exactly
        // the pause length.
        QCOMPARE(*movie - (at - MediaTime::fromNanoseconds(boot)), MediaTime(-1'234'567'891, 1'000'000'000));
        QVERIFY(qAbs(clock.elapsed(at) - movie->seconds()) < 1e-9);
    }

    void enforcedCap_data() {
        QTest::addColumn<std::optional<double>>("cap");
        QTest::addColumn<std::optional<bool>>("enforce");
        QTest::addColumn<std::optional<double>>("result");
        // The stream operator checks each value's type against its column, so empty values need a
        // typed optional rather than a bare std::nullopt.
        const std::optional<double> none;
        const std::optional<bool> absent;
        QTest::newRow("600, no flag") << std::optional(600.0) << absent << std::optional(600.0);
        QTest::newRow("600, enforced") << std::optional(600.0) << std::optional(true) << std::optional(600.0);
        QTest::newRow("600, not enforced") << std::optional(600.0) << std::optional(false) << none;
        // A cap of 21480 s is dropped because shouldStop ends there even with no cap; 21479.9 is
        // still below that and is kept.
        QTest::newRow("21480, enforced") << std::optional(21480.0) << std::optional(true) << none;
        QTest::newRow("21479.9, enforced")
            << std::optional(21479.9) << std::optional(true) << std::optional(21479.9);
        QTest::newRow("0, enforced") << std::optional(0.0) << std::optional(true) << none;
        // An absent flag counts as enforced, as the first row shows, so this cap is dropped for
        // its value and not for the flag.
        QTest::newRow("negative") << std::optional(-5.0) << absent << none;
        QTest::newRow("no cap, enforced") << none << std::optional(true) << none;
        QTest::newRow("NaN") << std::optional(qQNaN()) << absent << none;
    }
    void enforcedCap() {
        QFETCH(std::optional<double>, cap);
        QFETCH(std::optional<bool>, enforce);
        QFETCH(std::optional<double>, result);
        QCOMPARE(Limits::enforcedCap(cap, enforce), result);
    }

    void shouldStop_data() {
        QTest::addColumn<double>("elapsed");
        QTest::addColumn<qint64>("parts");
        QTest::addColumn<std::optional<double>>("cap");
        QTest::addColumn<bool>("stop");
        const std::optional<double> none;
        QTest::newRow("cap 600 at 599.9") << 599.9 << qint64(0) << std::optional(600.0) << false;
        QTest::newRow("cap 600 at 600") << 600.0 << qint64(0) << std::optional(600.0) << true;
        QTest::newRow("no cap at 21479") << 21479.0 << qint64(0) << none << false;
        QTest::newRow("no cap at 21480") << 21480.0 << qint64(0) << none << true;
        // A cap above 21480 does not extend the limit: this row goes on and the next one stops.
        QTest::newRow("cap 30000 at 21479") << 21479.0 << qint64(0) << std::optional(30000.0) << false;
        QTest::newRow("cap 30000 at 21480") << 21480.0 << qint64(0) << std::optional(30000.0) << true;
        QTest::newRow("9899 parts") << 0.0 << qint64(9899) << none << false;
        QTest::newRow("9900 parts") << 0.0 << qint64(9900) << none << true;
        QTest::newRow("file of 9900 parts") << 0.0 << qint64(51904512000) / Limits::partBytes << none << true;
        // Integer division drops the unfinished part: 9900 * 5242880 is 51904512000, so one byte
        // less counts as 9899 parts.
        QTest::newRow("one byte short of 9900 parts")
            << 0.0 << qint64(51904512000 - 1) / Limits::partBytes << none << false;
    }
    void shouldStop() {
        QFETCH(double, elapsed);
        QFETCH(qint64, parts);
        QFETCH(std::optional<double>, cap);
        QFETCH(bool, stop);
        QCOMPARE(Limits::shouldStop(elapsed, parts, cap), stop);
    }

    // Parts are numbered from 1 and their ranges exclude the end. While the file is unfinished
    // only full parts exist; once it is finished, a shorter last part does too.
    void partRange_data() {
        QTest::addColumn<qint64>("n");
        QTest::addColumn<qint64>("fileBytes");
        QTest::addColumn<bool>("finished");
        QTest::addColumn<bool>("exists");
        QTest::addColumn<qint64>("start");
        QTest::addColumn<qint64>("end");
        const qint64 mib5 = 5242880;
        QTest::newRow("part 1 of 5242879, unfinished")
            << qint64(1) << mib5 - 1 << false << false << 0LL << 0LL;
        QTest::newRow("part 1 of 5242880, unfinished") << qint64(1) << mib5 << false << true << 0LL << mib5;
        QTest::newRow("part 2 of 6000000, finished")
            << qint64(2) << qint64(6000000) << true << true << mib5 << qint64(6000000);
        QTest::newRow("part 2 of 6000000, unfinished")
            << qint64(2) << qint64(6000000) << false << false << 0LL << 0LL;
        QTest::newRow("part 3 of 6000000, finished")
            << qint64(3) << qint64(6000000) << true << false << 0LL << 0LL;
        // A finished empty file still has one part, with the empty range 0 to 0. A finished file
        // of exactly one full part gets no empty second part.
        QTest::newRow("part 1 of an empty file, finished") << qint64(1) << 0LL << true << true << 0LL << 0LL;
        QTest::newRow("part 1 of an empty file, unfinished")
            << qint64(1) << 0LL << false << false << 0LL << 0LL;
        QTest::newRow("part 2 of 5242880, finished") << qint64(2) << mib5 << true << false << 0LL << 0LL;
        QTest::newRow("part 9900 of a whole file")
            << qint64(9900) << 9900 * mib5 << false << true << 9899 * mib5 << 9900 * mib5;
        QTest::newRow("part 0") << qint64(0) << mib5 << true << false << 0LL << 0LL;
        // Here (n - 1) * 5242880 still fits in qint64 but n * 5242880 does not, and the expected
        // answer is no part.
        QTest::newRow("part beyond 64 bits")
            << std::numeric_limits<qint64>::max() / mib5 + 1 << std::numeric_limits<qint64>::max() << true
            << false << 0LL << 0LL;
    }
    void partRange() {
        QFETCH(qint64, n);
        QFETCH(qint64, fileBytes);
        QFETCH(bool, finished);
        QFETCH(bool, exists);
        QFETCH(qint64, start);
        QFETCH(qint64, end);
        const auto range = Limits::partRange(n, fileBytes, finished);
        QCOMPARE(range.has_value(), exists);
        // Rows without a part carry zeros for start and end, which must not be compared.
        if (exists)
            QCOMPARE(*range, std::pair(start, end));
    }
};

// Starts a QCoreApplication, so the tests need no display. The moc include has to follow the
// class, because Q_OBJECT is used in a source file and not a header.
QTEST_GUILESS_MAIN(TestClockAndLimits)
#include "tst_clock_and_limits.moc"
