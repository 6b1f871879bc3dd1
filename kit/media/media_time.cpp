#include "media/media_time.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace tamsel {

namespace {

__extension__ typedef __int128 Wide;
__extension__ typedef unsigned __int128 UWide;

constexpr Wide int64Min = std::numeric_limits<qint64>::min();
constexpr Wide int64Max = std::numeric_limits<qint64>::max();

bool fits(Wide v) {
    return v >= int64Min && v <= int64Max;
}

UWide magnitude(Wide v) {
    return v < 0 ? UWide(0) - UWide(v) : UWide(v);
}

UWide gcd(UWide a, UWide b) {
    while (b != 0) {
        const UWide r = a % b;
        a = b;
        b = r;
    }
    return a;
}

// n / d rounded to the nearest integer, halves away from zero; d > 0.
Wide divideRounded(Wide n, Wide d) {
    Wide q = n / d;
    const Wide r = n % d;
    if (2 * magnitude(r) >= UWide(d))
        q += n < 0 ? -1 : 1;
    return q;
}

} // namespace

MediaTime::MediaTime(qint64 value, int timescale) {
    if (timescale > 0) {
        m_value = value;
        m_timescale = timescale;
    } else {
        *this = invalid();
    }
}

MediaTime MediaTime::raw(qint64 value, qint64 timescale) {
    MediaTime t;
    t.m_value = value;
    t.m_timescale = timescale;
    return t;
}

MediaTime MediaTime::invalid() {
    return raw(0, 0);
}

MediaTime MediaTime::fromSeconds(double seconds, int timescale) {
    if (!std::isfinite(seconds) || timescale <= 0)
        return invalid();
    const double ticks = std::round(seconds * double(timescale));
    // 2^63 is exactly representable; every double below it in magnitude fits in qint64.
    constexpr double limit = 9223372036854775808.0;
    if (!(ticks >= -limit && ticks < limit))
        return invalid();
    return raw(qint64(ticks), timescale);
}

MediaTime MediaTime::fromNanoseconds(qint64 nanoseconds) {
    return raw(nanoseconds, 1'000'000'000);
}

double MediaTime::seconds() const {
    if (!isValid())
        return std::numeric_limits<double>::quiet_NaN();
    return double(m_value) / double(m_timescale);
}

MediaTime MediaTime::rescaled(int timescale) const {
    if (!isValid() || timescale <= 0)
        return invalid();
    const Wide v = divideRounded(Wide(m_value) * timescale, m_timescale);
    return fits(v) ? raw(qint64(v), timescale) : invalid();
}

MediaTime MediaTime::combine(const MediaTime& a, const MediaTime& b, bool subtract) {
    if (!a.isValid() || !b.isValid())
        return invalid();
    const qint64 g = qint64(gcd(UWide(a.m_timescale), UWide(b.m_timescale)));
    const qint64 scaleA = b.m_timescale / g; // a's ticks per tick of the common timescale
    const qint64 scaleB = a.m_timescale / g;
    // Each product is below 2^126 in magnitude, so neither the products nor their sum overflow.
    const Wide termA = Wide(a.m_value) * scaleA;
    const Wide termB = Wide(b.m_value) * scaleB;
    const Wide num = subtract ? termA - termB : termA + termB;
    const Wide den = Wide(a.m_timescale) * scaleA; // lcm of the two timescales

    const UWide common = gcd(magnitude(num), UWide(den));
    const Wide reducedNum = num / Wide(common);
    const Wide reducedDen = den / Wide(common);
    if (fits(reducedNum) && fits(reducedDen))
        return raw(qint64(reducedNum), qint64(reducedDen));

    // Not representable exactly: round to the larger operand timescale. Dividing the lcm by
    // that timescale leaves the other operand's scale factor.
    const bool toA = a.m_timescale >= b.m_timescale;
    const Wide v = divideRounded(num, toA ? scaleA : scaleB);
    if (!fits(v))
        return invalid();
    return raw(qint64(v), toA ? a.m_timescale : b.m_timescale);
}

MediaTime operator+(const MediaTime& a, const MediaTime& b) {
    return MediaTime::combine(a, b, false);
}

MediaTime operator-(const MediaTime& a, const MediaTime& b) {
    return MediaTime::combine(a, b, true);
}

std::strong_ordering operator<=>(const MediaTime& a, const MediaTime& b) {
    if (!a.isValid())
        return b.isValid() ? std::strong_ordering::greater : std::strong_ordering::equal;
    if (!b.isValid())
        return std::strong_ordering::less;
    // Both timescales are positive, so cross-multiplying keeps the order; products < 2^126.
    const Wide left = Wide(a.m_value) * b.m_timescale;
    const Wide right = Wide(b.m_value) * a.m_timescale;
    return left < right   ? std::strong_ordering::less
           : left > right ? std::strong_ordering::greater
                          : std::strong_ordering::equal;
}

bool operator==(const MediaTime& a, const MediaTime& b) {
    return (a <=> b) == 0;
}

} // namespace tamsel
