#pragma once

#include <QtGlobal>

#include <compare>

namespace tamsel {

// A point or span on a media clock: `value` ticks of 1/`timescale` second. Source times are
// CLOCK_MONOTONIC nanoseconds (timescale 1e9); sound runs at 48000 or 44100; movie times are
// differences of the two. A plain value, safe to copy between threads.
//
// Representation. The value is a signed 64-bit count and the timescale a positive 64-bit count.
// Constructors take an ordinary int timescale; results of + and - may carry a wider one, because
// the exact sum of 1/1e9 and 1/48000 needs the timescale lcm(1e9, 48000) = 3e9, beyond 32 bits.
//
// Exactness. Comparisons are always exact (cross products in 128 bits). Sums and differences are
// computed in 128 bits over the lcm of the two timescales and reduced by their gcd; that is exact
// for every pair of times the engine meets (for example six hours at 1e9 against 48000 or 44100).
// Only when the reduced result does not fit in 64 bits is it rounded, halves away from zero, to
// the larger of the two operands' timescales; if even that value does not fit, the result is
// invalid.
//
// Validity. A time built from a non-finite or out-of-range number of seconds, or a sum that
// cannot be represented, is invalid. Any arithmetic with an invalid operand is invalid; invalid
// times compare equal to each other and greater than every valid time (a total order).
class MediaTime {
public:
    // Zero seconds.
    constexpr MediaTime() = default;
    // `value` / `timescale` seconds; a timescale that is not positive gives an invalid time.
    MediaTime(qint64 value, int timescale);

    static MediaTime zero() { return MediaTime(); }
    static MediaTime invalid();
    // `seconds` rounded, halves away from zero, to ticks of 1/`timescale`; invalid when
    // `seconds` is not finite, the timescale is not positive or the value does not fit.
    static MediaTime fromSeconds(double seconds, int timescale = 1'000'000'000);
    // A CLOCK_MONOTONIC reading in nanoseconds, exactly (timescale 1e9).
    static MediaTime fromNanoseconds(qint64 nanoseconds);

    bool isValid() const { return m_timescale > 0; }
    // The stored ticks and timescale (as built, or reduced after arithmetic). 0 / 0 when invalid.
    qint64 value() const { return m_value; }
    qint64 timescale() const { return m_timescale; }
    // value / timescale as a plain division; NaN when invalid.
    double seconds() const;
    // The same time in ticks of 1/`timescale`, rounded halves away from zero; invalid when it
    // does not fit or the timescale is not positive.
    MediaTime rescaled(int timescale) const;

    friend MediaTime operator+(const MediaTime& a, const MediaTime& b);
    friend MediaTime operator-(const MediaTime& a, const MediaTime& b);
    MediaTime& operator+=(const MediaTime& other) { return *this = *this + other; }
    MediaTime& operator-=(const MediaTime& other) { return *this = *this - other; }

    // Value equality across timescales: 1/2 == 500/1000.
    friend bool operator==(const MediaTime& a, const MediaTime& b);
    friend std::strong_ordering operator<=>(const MediaTime& a, const MediaTime& b);

private:
    static MediaTime raw(qint64 value, qint64 timescale);
    static MediaTime combine(const MediaTime& a, const MediaTime& b, bool subtract);

    qint64 m_value = 0;
    qint64 m_timescale = 1;
};

} // namespace tamsel
