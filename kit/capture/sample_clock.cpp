#include "capture/sample_clock.h"

#include <cmath>

namespace tamsel {

SampleClock::Stamp SampleClock::stamp(qint64 arrivalNs, qint64 frames) {
    const double length = double(frames) * 1e9 / m_rate;
    const double measured = double(arrivalNs) - length;
    Stamp out;
    double start = measured;
    if (m_nextNs) {
        const double drift = measured - *m_nextNs;
        if (drift > resyncNs) {
            // The server dropped data: fill the hole with silence from where the clock stood.
            out.silenceFrames = qint64(std::llround(drift * m_rate / 1e9));
            start = *m_nextNs + double(out.silenceFrames) * 1e9 / m_rate;
            out.startNs = qint64(std::llround(*m_nextNs));
            m_nextNs = start + length;
            return out;
        }
        // Ahead of the arrivals or slightly behind: follow slowly. The clock never jumps back, which
        // would lay sound over sound already delivered; a burst of buffered chunks at the start
        // (which makes the first stamps late) is worked off within about two seconds.
        start = *m_nextNs + drift * follow;
    }
    out.startNs = qint64(std::llround(start));
    m_nextNs = start + length;
    return out;
}

} // namespace tamsel
